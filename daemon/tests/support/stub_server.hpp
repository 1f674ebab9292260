#pragma once
// A small configurable HTTP/1.1 (and HTTPS) server on the loopback address that stands in for a
// remote service in tests: canned replies by method and path or a handler, any status, headers,
// delays (past a client's timeout, or no answer at all), chunked and truncated bodies, and a record
// of every request. It runs on a thread of its own; every call here is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"

namespace hv::test {

// A certificate authority made at test time, with its certificate in a PEM file for clients to
// trust (curl's CAINFO, SSL_CERT_FILE). Its leaves name localhost, 127.0.0.1 and ::1.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const;
    const std::filesystem::path& cert_file() const;

    struct Leaf {
        std::string cert_pem;
        std::string key_pem;
    };
    // A fresh server certificate and key signed by this authority; `extra_names` are further DNS
    // names it holds.
    Leaf issue_leaf(const std::vector<std::string>& extra_names = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct StubRequest {
    std::string method;
    std::string target;  // as sent, with the query
    Headers headers;     // in the order received, names as sent
    std::string head;    // the request line and headers as they came, up to and with the blank line
    std::string body;

    // The first value of a header (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

struct StubReply {
    unsigned status = 200;
    // Sent as given. "Content-Length" (or "Transfer-Encoding: chunked" for `chunks`) is added
    // unless one of the two is given.
    Headers headers;
    std::string body;
    // When not empty the body is sent as these chunks instead, `chunk_delay` apart.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Waits this long before the status line.
    std::chrono::milliseconds delay{0};
    // Never answers: the connection stays open until the client closes it or the stub stops.
    bool never = false;
    // Sends only this many bytes of the body as it goes on the wire (the announced length, or
    // the chunked encoding), then closes the connection.
    std::optional<std::size_t> truncate_at;
    // Closes the connection after the reply ("Connection: close" is sent).
    bool close = false;
};

class StubServer {
public:
    struct Options {
        // HTTPS with a leaf of `ca` (a fresh authority when none is given).
        bool tls = false;
        std::shared_ptr<TestCa> ca;
        // Also listens on [::1] (the same port when it is free there); port_v6() is 0 without it.
        bool ipv6 = false;
        // With `tls`: DNS names the leaf holds besides localhost (e.g. "api.openai.com.test").
        std::vector<std::string> names;
        // A larger request body is refused with 413.
        std::size_t max_body = std::size_t{16} << 20;
    };
    using Handler = std::function<StubReply(const StubRequest&)>;

    StubServer() : StubServer(Options{}) {}
    explicit StubServer(Options options);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    // The reply to requests with this method and path: the whole target matches first, then the
    // target without its query. Replaces an earlier one for the same pair.
    void on(std::string method, std::string path, StubReply reply);
    // Answers every request that has no canned reply (404 with an empty body without a handler).
    // Runs on the stub's thread; an exception it throws becomes a 500 with its message.
    void handle(Handler handler);

    std::uint16_t port() const;
    std::uint16_t port_v6() const;
    // "http(s)://<host>:<port><path>".
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    // With `tls`: the authority clients must trust.
    const std::shared_ptr<TestCa>& ca() const;

    // The requests so far, oldest first (a request counts once its body has arrived).
    std::vector<StubRequest> requests() const;
    std::size_t request_count() const;
    // Waits until `n` requests have come; false at the deadline.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();
    // Connections accepted so far.
    std::size_t connections() const;
    // With `tls`: handshakes that resumed an earlier session.
    std::size_t resumed_handshakes() const;
    // The most requests that were waiting for their reply at one time (a request waits from its
    // arrival until its reply starts, or until its connection ends).
    std::size_t peak_unanswered() const;

    // Stops listening, drops every connection and joins the thread (also done when it goes).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::test
