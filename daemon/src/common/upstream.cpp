#include "common/upstream.hpp"

#include "common/cloexec.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace hv::upstream {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReplyHeaderLimit = 64 * 1024;
// Reply bodies are read in steps of this size.
constexpr std::size_t kReadStep = 64 * 1024;
// Bodies of at least this length are stored in huge pages where the kernel has them.
constexpr std::size_t kHugeBody = std::size_t{8} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages for the whole 2 MiB pages inside [p, p + n); a hint only.
void advise_huge_pages(char* p, std::size_t n) {
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One TLS connection to an origin. Every operation on it, and its watchdog, runs on its strand.
// The watchdog is one timer wait per phase: a read that moves the deadline on is a plain store,
// and the wait, ending before the deadline, waits again for the rest.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(const asio::any_io_executor& ex, ssl::context& ctx) : strand(ex), stream(strand, ctx), timer(strand) {}

    asio::any_io_executor strand;
    ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::optional<tcp::resolver> resolver;
    beast::flat_buffer buf;
    bool timed_out = false;
    bool connected = false;
    bool armed = false;
    bool timer_waiting = false;
    Clock::time_point deadline{};
    Clock::time_point idle_since{};

    // Closes the socket when `d` passes before disarm() or the next arm(); the operation in
    // progress then fails.
    void arm(std::chrono::milliseconds d) {
        timed_out = false;
        armed = true;
        deadline = Clock::now() + d;
        if (!timer_waiting) wait_for_deadline();
    }
    // Moves an armed deadline on (a read came).
    void extend(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
    void disarm() { armed = false; }

    void wait_for_deadline() {
        timer_waiting = true;
        timer.expires_at(deadline);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self->timer_waiting = false;
            if (ec || !self->armed) return;
            if (Clock::now() < self->deadline) {
                self->wait_for_deadline();
                return;
            }
            self->timed_out = true;
            self->armed = false;
            if (self->resolver) self->resolver->cancel();
            boost::system::error_code ignored;
            self->stream.lowest_layer().close(ignored);
        });
    }

    // True while the peer has neither closed nor sent anything unasked.
    bool quiet() {
        auto& sock = stream.lowest_layer();
        if (!sock.is_open() || buf.size() > 0) return false;
        char c;
        const ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

struct Attempt {
    std::optional<Outcome> outcome;
    // Failed on a reused connection before any byte of the reply: a fresh one may try again.
    bool retry = false;
};

std::unexpected<Failure> failure(FailedAt at, std::string text) { return std::unexpected(Failure{at, Error(std::move(text))}); }

bool interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

std::string Origin::authority() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string out = v6 ? "[" + host + "]" : host;
    if (port != 443) out += ":" + std::to_string(port);
    return out;
}

Result<Origin> parse_origin(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    const std::string text(url);
    if (!url.starts_with(kScheme)) return fail("not an https URL: " + text);
    std::string_view rest = url.substr(kScheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return fail("not an origin: " + text);
    Origin o;
    std::string_view after_host;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return fail("bad IPv6 literal in " + text);
        o.host = std::string(rest.substr(1, close - 1));
        after_host = rest.substr(close + 1);
    } else {
        const auto colon = rest.find(':');
        o.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) after_host = rest.substr(colon);
    }
    if (o.host.empty()) return fail("no host in " + text);
    if (after_host.empty()) return o;
    if (after_host.front() != ':' || after_host.size() < 2 || after_host.size() > 6) return fail("bad port in " + text);
    unsigned port = 0;
    for (char c : after_host.substr(1)) {
        if (c < '0' || c > '9') return fail("bad port in " + text);
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return fail("bad port in " + text);
    o.port = static_cast<std::uint16_t>(port);
    return o;
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    asio::any_io_executor ex;
    ssl::context ctx{ssl::context::tls_client};
    Limits limits;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle;

    static std::string key_of(const Origin& o) { return o.host + " " + std::to_string(o.port); }

    std::shared_ptr<Conn> take(const Origin& o) {
        std::vector<std::shared_ptr<Conn>> stale;  // dropped outside the lock
        std::shared_ptr<Conn> found;
        {
            std::lock_guard l(mu);
            auto it = idle.find(key_of(o));
            if (it == idle.end()) return nullptr;
            auto& v = it->second;
            const auto now = Clock::now();
            while (!v.empty()) {
                auto c = std::move(v.back());
                v.pop_back();
                if (now - c->idle_since < limits.idle_keep && c->quiet()) {
                    found = std::move(c);
                    break;
                }
                stale.push_back(std::move(c));
            }
        }
        return found;
    }

    void put(const Origin& o, std::shared_ptr<Conn> c) {
        c->idle_since = Clock::now();
        std::lock_guard l(mu);
        auto& v = idle[key_of(o)];
        if (v.size() < limits.max_idle_per_origin) v.push_back(std::move(c));
    }

    // One attempt on `conn`, on its strand.
    asio::awaitable<Attempt> run(std::shared_ptr<Conn> conn, const Origin& origin, const Request& req, bool reused) {
        Attempt out;
        const std::string where = origin.host + ":" + std::to_string(origin.port);
        if (!conn->connected) {
            conn->arm(limits.connect_timeout);
            conn->resolver.emplace(conn->strand);
            auto [rec, results] = co_await conn->resolver->async_resolve(
                origin.host, std::to_string(origin.port), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
            conn->resolver.reset();
            if (conn->timed_out) {
                out.outcome = failure(FailedAt::Request, "connect " + where + ": timed out");
                co_return out;
            }
            if (rec || results.empty()) {
                out.outcome = failure(FailedAt::Request, "resolve " + origin.host + ": " +
                                                             (rec ? rec.message() : std::string("no addresses")));
                co_return out;
            }
            boost::system::error_code cec = asio::error::host_not_found;
            auto& sock = conn->stream.lowest_layer();
            for (const auto& entry : results) {
                if (conn->timed_out) break;
                boost::system::error_code ignored;
                sock.close(ignored);
                cloexec::open(sock, entry.endpoint().protocol(), cec);
                if (cec) continue;
                auto [ec] = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
                cec = ec;
                if (!cec) break;
            }
            if (conn->timed_out || cec) {
                conn->disarm();
                out.outcome = failure(FailedAt::Request,
                                      "connect " + where + ": " + (conn->timed_out ? std::string("timed out") : cec.message()));
                co_return out;
            }
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            if (!name_server(conn->stream.native_handle(), origin.host)) {
                conn->disarm();
                out.outcome = failure(FailedAt::Request, "TLS handshake with " + where + ": bad server name");
                co_return out;
            }
            conn->stream.set_verify_mode(ssl::verify_peer);
            auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            conn->disarm();
            if (hec || conn->timed_out) {
                out.outcome = failure(FailedAt::Request, "TLS handshake with " + where + ": " +
                                                             (conn->timed_out ? std::string("timed out") : hec.message()));
                co_return out;
            }
            conn->connected = true;
        }

        // The head is written by hand: Beast's fields would group repeated names together, and
        // every header must go out in the order the caller gave it.
        std::string head_text;
        head_text.reserve(256);
        head_text.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\nHost: ");
        head_text.append(origin.authority()).append("\r\n");
        for (const auto& [name, value] : req.headers) head_text.append(name).append(": ").append(value).append("\r\n");
        head_text.append("\r\n");
        const std::array<asio::const_buffer, 2> wire = {asio::buffer(head_text), asio::buffer(req.body)};

        conn->arm(limits.reply_timeout);
        auto [wec, wn] = co_await asio::async_write(conn->stream, wire, asio::as_tuple(asio::use_awaitable));
        if (wec) {
            conn->disarm();
            out.retry = reused && !conn->timed_out;
            out.outcome = failure(FailedAt::Request, "send request to " + where + ": " +
                                                         (conn->timed_out ? std::string("timed out") : wec.message()));
            co_return out;
        }

        const bool head = req.method == "HEAD";
        std::optional<http::response_parser<http::string_body>> parser;
        bool any_reply = false;
        for (;;) {
            parser.emplace();
            parser->header_limit(kReplyHeaderLimit);
            parser->body_limit(limits.max_reply_body);
            if (head) parser->skip(true);
            auto [rec, rn] = co_await http::async_read_header(conn->stream, conn->buf, *parser, asio::as_tuple(asio::use_awaitable));
            if (rec == http::error::body_limit) {
                conn->disarm();
                out.outcome = failure(FailedAt::Body, "read reply body from " + where + ": body over " +
                                                          std::to_string(limits.max_reply_body) + " bytes");
                co_return out;
            }
            if (rec) {
                conn->disarm();
                out.retry = reused && !any_reply && !parser->got_some() && conn->buf.size() == 0 && !conn->timed_out;
                std::string why = conn->timed_out ? std::string("timed out waiting for the reply")
                                  : rec == http::error::end_of_stream || rec == asio::error::eof ||
                                          rec == ssl::error::stream_truncated
                                      ? std::string("connection closed before the reply")
                                      : rec.message();
                out.outcome = failure(FailedAt::Request, "read reply from " + where + ": " + why);
                co_return out;
            }
            any_reply = true;
            if (!interim(parser->get().result_int())) break;
        }
        if (parser->get().result_int() == 101) {
            conn->disarm();
            out.outcome = failure(FailedAt::Request, "read reply from " + where + ": unexpected protocol switch");
            co_return out;
        }

        // A large body with a length gets its whole storage at once, in huge pages where the
        // kernel has them, so that filling it costs a fault per 2 MiB rather than per 4 KiB.
        if (const auto length = parser->content_length(); length && *length >= kHugeBody && *length <= limits.max_reply_body) {
            auto& body = parser->get().body();
            body.reserve(static_cast<std::size_t>(*length));
            advise_huge_pages(body.data(), body.capacity());
        }

        // The body: what the head's read left in the buffer first, then reads of kReadStep straight
        // into the buffer, each handed to the parser whole; each read moves the deadline on.
        conn->extend(limits.reply_timeout);
        parser->eager(true);
        while (!parser->is_done()) {
            boost::system::error_code bec;
            std::size_t used = 0;
            if (conn->buf.size() > 0) {
                used = parser->put(conn->buf.data(), bec);
                conn->buf.consume(used);
                if (bec == http::error::need_more) {
                    bec = {};
                    used = 0;
                }
            }
            if (!bec && !parser->is_done() && used == 0) {
                if (conn->buf.capacity() < kReadStep) conn->buf.reserve(kReadStep);
                auto [rec, rn] = co_await conn->stream.async_read_some(conn->buf.prepare(kReadStep),
                                                                     asio::as_tuple(asio::use_awaitable));
                conn->buf.commit(rn);
                conn->extend(limits.reply_timeout);
                if ((rec == asio::error::eof || rec == ssl::error::stream_truncated) && conn->buf.size() == 0) {
                    // The end of the stream ends a body without a length; any other is cut short.
                    if (parser->need_eof()) parser->put_eof(bec);
                    else bec = http::error::partial_message;
                } else if (rec && conn->buf.size() == 0) {
                    bec = rec;
                }
            }
            if (bec) {
                conn->disarm();
                std::string why = conn->timed_out              ? std::string("timed out")
                                  : bec == http::error::body_limit ? "body over " + std::to_string(limits.max_reply_body) + " bytes"
                                  : bec == ssl::error::stream_truncated || bec == http::error::partial_message ||
                                          bec == asio::error::eof
                                      ? std::string("connection closed in the body")
                                      : bec.message();
                out.outcome = failure(FailedAt::Body, "read reply body from " + where + ": " + why);
                co_return out;
            }
        }
        conn->disarm();

        auto& res = parser->get();
        Reply reply;
        reply.status = res.result_int();
        for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        const bool keep = res.keep_alive() && !parser->need_eof();
        reply.body = std::move(res.body());
        if (keep && conn->buf.size() == 0) put(origin, std::move(conn));
        out.outcome = std::move(reply);
        co_return out;
    }
};

Result<std::shared_ptr<Client>> Client::create(async::Executor ex, Options options) {
    auto impl = std::make_shared<Impl>();
    impl->ex = std::move(ex);
    impl->limits = options.limits;
    boost::system::error_code ec;
    SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
    impl->ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail(Error(ec.message()).context("TLS client context"));
    // SSL_CERT_FILE and SSL_CERT_DIR are read here by OpenSSL itself. A store that does not load
    // leaves no trusted authority: every handshake then fails, which the exchange reports.
    impl->ctx.set_default_verify_paths(ec);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    std::lock_guard l(impl_->mu);
    impl_->idle.clear();
}

async::Task<Outcome> Client::exchange(Origin origin, Request request) {
    auto impl = impl_;
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Conn> conn = attempt == 0 ? impl->take(origin) : nullptr;
        const bool reused = conn != nullptr;
        if (!conn) conn = std::make_shared<Conn>(asio::make_strand(impl->ex), impl->ctx);
        auto strand = conn->strand;
        auto attempt_op = asio::co_spawn(strand, impl->run(std::move(conn), origin, request, reused), asio::use_awaitable);
        Attempt a = co_await std::move(attempt_op);
        if (a.retry && attempt == 0) continue;
        co_return std::move(*a.outcome);
    }
}

std::size_t Client::idle_connections() const {
    std::lock_guard l(impl_->mu);
    std::size_t n = 0;
    for (const auto& [k, v] : impl_->idle) n += v.size();
    return n;
}

const Limits& Client::limits() const { return impl_->limits; }

ssl_ctx_st* Client::tls_context() const { return impl_->ctx.native_handle(); }

bool name_server(ssl_st* s, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    return SSL_set_tlsext_host_name(s, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace hv::upstream
