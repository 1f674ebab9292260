#pragma once
// The daemon's outbound HTTP(S) client for request/response exchanges (SIEM receivers, feeds,
// lookups). One libcurl multi handle runs on a thread of its own; each request has a total and a
// connect time-out, a cap on the reply body, no proxy (the environment's proxy variables are
// ignored), no redirects, and certificate verification always on.
//
// Trusted authorities: the `ca_file` option, else the file named by SSL_CERT_FILE (and the
// directory by SSL_CERT_DIR) as OpenSSL itself would use them, else the system store.
//
//   auto client = hv::http::Client::create();
//   auto reply = co_await hv::http::fetch(*client, request);   // common/http_fetch.hpp
//
// This header stays free of libcurl and Asio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hv::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5'000};
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 10;

struct Request {
    std::string method = "POST";
    std::string url;
    // Sent in this order. A "Content-Length" given here replaces libcurl's own.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
    // Bytes of the reply body kept; the rest is not read (the reply is then `truncated`).
    std::size_t max_body = kDefaultMaxBody;
    // A reply that breaks off after its headers (connection lost, time-out in the body) comes
    // back as a Response with `broke_off` set instead of as an error.
    bool partial_replies = false;
    // Set: each piece of the reply body goes here, on the client's thread, instead of into
    // `Response::body` (`max_body` does not apply); answering false stops the transfer and the
    // reply comes back `truncated`.
    std::function<bool(std::string_view)> body_sink;
};

struct Response {
    unsigned status = 0;
    std::string body;
    bool truncated = false;
    // 1 for HTTP/1.x, 2 for HTTP/2, 3 for HTTP/3.
    int http_major = 1;
    // With `partial_replies`: why the body is incomplete (the transfer's error text).
    std::optional<std::string> broke_off;
    // The Content-Length the server announced, if any.
    std::optional<std::uint64_t> content_length;
    // When the end of the (last) header block arrived, for latencies that leave out the body.
    std::optional<std::chrono::steady_clock::time_point> headers_at;
};

// "500 Internal Server Error": the code and its standard reason phrase (the code alone when it
// has none).
std::string status_text(unsigned status);

class Client {
public:
    struct Options {
        std::optional<std::filesystem::path> ca_file;
        // Connections kept open for reuse between requests, over all hosts (libcurl's
        // connection cache); the oldest idle one is closed beyond it. A client that talks to one
        // host thereby keeps at most this many idle connections to it.
        std::size_t max_idle_connections = 32;
    };
    // Called once per request on the client's own thread: keep it short (post onward).
    using Callback = std::function<void(Result<Response>)>;

    static std::shared_ptr<Client> create() { return create(Options{}); }
    static std::shared_ptr<Client> create(Options options);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Fails what is still in flight ("HTTP client stopped") and joins the thread.
    ~Client();

    // Starts the request; `done` gets the reply (any status) or the transfer's error text.
    void start(Request request, Callback done);

    // From now on no callback is called or destroyed (they are left to the process exit): for an
    // owner whose runtime has stopped and can take no result any more.
    void abandon_callbacks();

    // Requests started and not finished yet.
    std::size_t in_flight() const;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::http
