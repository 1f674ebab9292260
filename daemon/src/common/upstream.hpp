#pragma once
// The outbound HTTPS client of the streaming side (the language-model gateway, the forward
// proxy): HTTP/1.1 over TLS on the daemon's runtime, with a pool of kept-alive connections per
// origin. Certificates are verified against the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR override it, as in OpenSSL) and the server name is always checked; proxy
// variables of the environment are not used.
//
//   auto client = hv::upstream::Client::create(rt->executor());
//   auto origin = hv::upstream::parse_origin("https://api.openai.com");
//   auto reply = co_await (*client)->exchange(*origin, std::move(request));
//
// This header stays free of Asio, Beast and OpenSSL.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace hv::upstream {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Origin {
    std::string host;  // a DNS name or an IP literal (without brackets)
    std::uint16_t port = 443;
    // "host" or "host:port" ("[v6]:port"), as the Host header carries it.
    std::string authority() const;
};

// "https://host" or "https://host:port", without a path (a trailing "/" is allowed).
Result<Origin> parse_origin(std::string_view base_url);

struct Limits {
    // TCP connect and TLS handshake together.
    std::chrono::milliseconds connect_timeout{30'000};
    // Sending the request and receiving the reply head; then each wait between body reads.
    std::chrono::milliseconds reply_timeout{600'000};
    // A larger reply body fails the exchange.
    std::size_t max_reply_body = std::size_t{64} << 20;
    // Idle connections kept per origin, and for how long.
    std::size_t max_idle_per_origin = 64;
    std::chrono::milliseconds idle_keep{90'000};
};

struct Request {
    std::string method;
    std::string target;  // origin form: the path and the query
    // Sent as given, in this order, after the "Host" header the client writes first. Framing is
    // the caller's: give a "Content-Length" that matches `body` when there is one.
    Headers headers;
    std::string body;
};

struct Reply {
    unsigned status = 0;
    Headers headers;  // in the order received, every value, names as sent
    std::string body;  // decoded from chunked framing, otherwise as received
};

// Where an exchange failed: before the reply head was complete (connect, TLS, sending, the head
// itself) or while its body was read.
enum class FailedAt { Request, Body };

struct Failure {
    FailedAt at = FailedAt::Request;
    Error error;
};

using Outcome = std::expected<Reply, Failure>;

class Client {
public:
    struct Options {
        Limits limits;
    };

    // Loads the trusted authorities. Fails when no TLS context can be made.
    static Result<std::shared_ptr<Client>> create(async::Executor ex) { return create(std::move(ex), Options{}); }
    static Result<std::shared_ptr<Client>> create(async::Executor ex, Options options);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // One request and its whole reply (any status), over an idle pooled connection when there is
    // one. A pooled connection that fails before any byte of the reply came is replaced once by
    // a fresh one. Interim 1xx replies are skipped.
    async::Task<Outcome> exchange(Origin origin, Request request);

    // Idle pooled connections (all origins).
    std::size_t idle_connections() const;
    const Limits& limits() const;

    // The verified client context behind this pool, for other streams of the streaming side
    // (the forward proxy's upstream connections) that must be checked the same way. Lives as
    // long as the client; give each stream its server name with name_server().
    ssl_ctx_st* tls_context() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Sets SNI and the certificate name check of a client TLS connection made from tls_context():
// `host` as a DNS name, or as an IP address when it is an IP literal (without brackets). False
// when the host is neither.
bool name_server(ssl_st* ssl, const std::string& host);

}  // namespace hv::upstream
