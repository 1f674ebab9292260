#pragma once
// A small blocking HTTP/1.1 client for tests: one kept connection per client (keep-alive),
// arbitrary methods, headers (duplicates allowed, sent as given) and bodies, raw byte requests,
// and a time limit on every step so that a test never hangs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);
// The first value of a header, or none.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

struct HttpResponse {
    unsigned status = 0;
    Headers headers;  // in the order received
    std::string body;
    bool keep_alive = false;

    // The first value of a header (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // Every value of a header.
    std::vector<std::string> headers_named(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request on the kept connection (opening one when needed) and reads the answer.
    // "Host" is added unless given; "Content-Length" is added for a body (or a POST, PUT or
    // PATCH) unless "Content-Length" or "Transfer-Encoding" is given.
    Result<HttpResponse> request(std::string_view method, std::string_view target, const Headers& headers = {},
                                 std::string_view body = {});
    // Writes `bytes` as they are and reads one response (`head`: the request was a HEAD).
    Result<HttpResponse> raw(std::string_view bytes, bool head = false);
    // Connects (if needed) and waits until the server closes the connection or `wait` passes;
    // true when it closed.
    bool wait_closed(std::chrono::milliseconds wait);

    bool connected() const;
    void close();
    // TCP connections opened so far.
    int connects() const { return connects_; }
    std::uint16_t port() const { return port_; }

private:
    struct Impl;
    Result<> ensure_connected();
    Result<HttpResponse> read_response(bool head);
    Result<> write_bytes(std::string_view bytes);

    std::unique_ptr<Impl> impl_;
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    int connects_ = 0;
};

// One request on a fresh connection (30 s limit, scaled for a busy machine).
Result<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                  const Headers& headers = {}, std::string_view body = {});

}  // namespace hv::test
