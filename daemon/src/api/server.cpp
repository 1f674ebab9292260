#include "api/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/http.hpp"
#include "api/router.hpp"
#include "api/routes.hpp"
#include "api/state.hpp"
#include "common/cloexec.hpp"
#include "common/listener_slots.hpp"
#include "common/log.hpp"
#include "common/sock_diag.hpp"
#include "common/utf8.hpp"

namespace hv::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// A body a handler did not read is drained up to this size so that the connection can be kept.
constexpr std::size_t kDrainLimit = 2 * 1024 * 1024;
// Closing with unread input: read and drop at most this much, for at most kLingerTime, so that
// the peer receives our answer before the connection goes.
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(5);

struct Core {
    std::shared_ptr<const Router> router;
    std::shared_ptr<asio::thread_pool> pool;
    ServeOptions opts;
    tcp::acceptor acceptor;
    tcp protocol = tcp::v4();
    std::shared_ptr<listener::Slots> slots;
    listener::AcceptFailures accept_failures;

    explicit Core(const asio::any_io_executor& ex) : acceptor(ex) {}
};

// What makes a request head unfit for any route: 400 for an HTTP/1.1 request without exactly one
// Host field, 501 for a transfer coding other than chunked alone; 0 when it is fit.
unsigned unfit_head(const http::request_parser<http::string_body>::value_type& msg) {
    if (msg.version() >= 11) {
        std::size_t hosts = 0;
        for (auto it = msg.find(http::field::host); it != msg.end() && it->name() == http::field::host; ++it) ++hosts;
        if (hosts != 1) return 400;
    }
    for (const auto& f : msg) {
        if (f.name() != http::field::transfer_encoding) continue;
        std::string_view list(f.value().data(), f.value().size());
        for (;;) {
            const std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty() && !utf8::equals_ascii_lower(item, "chunked")) return 501;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return 0;
}

// One connection: its requests one after another. Time limits are kept by one watchdog timer
// per connection that closes the socket when the current deadline passes; moving the deadline
// is a plain store, so requests on a busy connection cost no timer operations. A deadline is
// kept to within an eighth of the shortest limit. While a route runs there is none: a long route
// ends at its own limits. The connection's slot may go to a newcomer whenever it waits on the
// peer (a head, a body, a reply the peer is slow to read, the linger), not while a route works.
class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
public:
    using clock = std::chrono::steady_clock;

    Connection(tcp::socket socket, std::shared_ptr<Core> core)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), core_(std::move(core)), opened_(core_->slots->opened()) {}

    void hold(listener::Slot slot, std::optional<std::uint32_t> uid) {
        slot_ = std::move(slot);
        uid_ = uid;
    }
    std::optional<std::uint32_t> peer_uid() const override { return uid_; }
    bool peer_gone() override {
        if (!socket_.is_open()) return true;
        char c;
        const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    void set_no_delay() {
        beast::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    // Closes the connection from its strand: a newcomer took its slot.
    static void cut(const std::weak_ptr<Connection>& weak) {
        auto self = weak.lock();
        if (!self) return;
        auto ex = self->socket_.get_executor();
        asio::post(ex, [self = std::move(self)] {
            beast::error_code ignored;
            self->socket_.close(ignored);
        });
    }

    // Runs the watchdog and the request loop; both run on the connection's strand.
    static asio::awaitable<void> main(std::shared_ptr<Connection> self) {
        self->deadline_ = clock::now() + self->core_->opts.header_timeout;
        asio::co_spawn(self->socket_.get_executor(), watchdog(self), asio::detached);
        co_await self->run();
        self->slot_.release();
        beast::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
        self->socket_.close(ec);
        self->timer_.cancel();
    }

    asio::awaitable<BodyResult> read_body(std::size_t limit) override {
        if (body_failed_) co_return std::unexpected(BodyError{false, "body already failed"});
        if (body_taken_) co_return std::string();
        if (!parser_->is_done()) {
            auto declared = parser_->content_length();
            if (declared && *declared > limit) {
                body_failed_ = true;
                co_return std::unexpected(BodyError{true, {}});
            }
            beast::error_code ec;
            const auto was = deadline_;
            deadline_ = clock::now() + core_->opts.io_timeout;
            slot_.set_waiting(true);
            struct Restore {
                Connection& c;
                clock::time_point deadline;
                bool waiting;
                ~Restore() {
                    c.deadline_ = deadline;
                    c.slot_.set_waiting(waiting);
                }
            } restore{*this, was, !in_route_};
            if (expects_continue_ && !continue_sent_) {
                continue_sent_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    body_failed_ = true;
                    co_return std::unexpected(BodyError{false, ec.message()});
                }
            }
            parser_->body_limit(limit);
            co_await http::async_read(socket_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                body_failed_ = true;
                co_return std::unexpected(BodyError{ec == http::error::body_limit, ec.message()});
            }
        }
        body_taken_ = true;
        co_return std::move(parser_->get().body());
    }

private:
    // Wakes at the deadline or after one tick, whichever comes first, so that a deadline moved
    // nearer (an idle wait turning into a header read) is kept within one tick.
    static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
        const auto& o = self->core_->opts;
        auto tick = std::max<clock::duration>(std::min({o.header_timeout, o.idle_timeout, o.io_timeout}) / 8,
                                              std::chrono::milliseconds(10));
        for (;;) {
            self->timer_.expires_at(std::min(self->deadline_, clock::now() + tick));
            co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!self->socket_.is_open()) co_return;
            if (clock::now() >= self->deadline_) {
                beast::error_code ignored;
                self->socket_.close(ignored);
                co_return;
            }
        }
    }

    enum class HeaderRead { Ok, Closed, Bad, TooLarge };

    // Parses the next request header from the buffer, reading more only when needed.
    asio::awaitable<HeaderRead> read_header(bool first) {
        const auto& o = core_->opts;
        bool started = buf_.size() > 0;
        slot_.set_waiting(true);
        deadline_ = clock::now() + (started || first ? o.header_timeout : o.idle_timeout);
        beast::error_code ec;
        for (;;) {
            if (buf_.size() > 0) {
                std::size_t used = parser_->put(buf_.data(), ec);
                buf_.consume(used);
                if (ec == http::error::need_more) {
                    ec = {};
                } else if (ec == http::error::header_limit) {
                    co_return HeaderRead::TooLarge;
                } else if (ec) {
                    co_return HeaderRead::Bad;
                }
                if (parser_->is_header_done()) {
                    slot_.set_waiting(false);
                    co_return HeaderRead::Ok;
                }
                if (used == 0 && buf_.size() >= kHeaderLimit) co_return HeaderRead::TooLarge;
            }
            std::size_t n = co_await socket_.async_read_some(buf_.prepare(8192),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return HeaderRead::Closed;
            buf_.commit(n);
            if (!started) {
                started = true;
                deadline_ = clock::now() + o.header_timeout;
            }
        }
    }

    asio::awaitable<void> run() {
        const auto& o = core_->opts;
        bool first = true;
        beast::error_code ec;
        for (;;) {
            parser_.emplace();
            parser_->header_limit(kHeaderLimit);
            parser_->body_limit(boost::none);  // the size check is made when a body is read
            continue_sent_ = body_failed_ = body_taken_ = false;

            auto hr = co_await read_header(first);
            first = false;
            if (hr == HeaderRead::Closed) co_return;
            if (hr != HeaderRead::Ok) {
                // A malformed or oversized header: answer and close.
                Response res = empty_response(hr == HeaderRead::TooLarge ? 431 : 400);
                res.keep_alive(false);
                res.prepare_payload();
                deadline_ = clock::now() + o.io_timeout;
                co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) co_await linger();
                co_return;
            }

            auto& msg = parser_->get();
            if (const unsigned status = unfit_head(msg)) {
                Response res = empty_response(status);
                res.version(msg.version());
                res.keep_alive(false);
                res.prepare_payload();
                deadline_ = clock::now() + o.io_timeout;
                co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) co_await linger();
                co_return;
            }
            auto expect = msg.find(http::field::expect);
            expects_continue_ = expect != msg.end() &&
                                utf8::equals_ascii_lower(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
            Request req(msg, this, core_->pool.get());
            // The route's own work: no deadline on this side, and the slot is held.
            deadline_ = clock::time_point::max();
            in_route_ = true;
            Response res = co_await core_->router->handle(req);
            in_route_ = false;
            slot_.set_waiting(true);

            bool keep = msg.keep_alive();
            bool unread = false;
            if (!body_failed_ && !parser_->is_done()) {
                if (expects_continue_ && !continue_sent_) {
                    // The peer waits for a go-ahead that will not come; it cannot reuse the connection.
                    keep = false;
                    unread = true;
                } else if (keep) {
                    auto drained = co_await read_body(kDrainLimit);
                    if (!drained) keep = false;
                } else {
                    unread = true;
                }
            }
            if (body_failed_) {
                keep = false;
                unread = true;
            }

            res.version(msg.version());
            res.keep_alive(keep);
            deadline_ = clock::now() + o.io_timeout;
            if (auto stream = req.take_body_stream()) {
                if (!co_await write_streamed(res, *stream, msg.method() == http::verb::head)) co_return;
                keep = keep && res.keep_alive();
            } else if (msg.method() == http::verb::head) {
                res.content_length(res.body().size());
                http::response_serializer<http::string_body> sr{res};
                co_await http::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                res.prepare_payload();
                co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) co_return;
            if (!keep) {
                if (unread) co_await linger();
                co_return;
            }
        }
    }

    // Writes a reply whose body comes from `body`, one piece at a time: the next piece is made
    // on the blocking pool only after the previous one is written. A HEAD request gets the
    // length of the whole body. False when the connection must close at once; the reply's
    // keep-alive says whether it may serve another request.
    asio::awaitable<bool> write_streamed(Response& res, BodyStream& body, bool head) {
        const auto& o = core_->opts;
        beast::error_code ec;
        std::string piece;
        auto next_piece = [&body, &piece] {
            piece.clear();
            return body.next(piece);
        };
        // Making a piece is the daemon's work; writing it waits on the peer.
        auto make_piece = [&]() -> asio::awaitable<Result<bool>> {
            slot_.set_waiting(false);
            auto r = co_await offload(*core_->pool, next_piece);
            slot_.set_waiting(true);
            co_return r;
        };
        auto more = co_await make_piece();
        if (head) {
            std::uint64_t total = piece.size();
            while (more && *more) {
                deadline_ = clock::now() + o.io_timeout;
                more = co_await make_piece();
                total += piece.size();
            }
            if (!more) co_return co_await write_stream_failure(res, more.error());
            res.content_length(total);
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        }
        if (!more) co_return co_await write_stream_failure(res, more.error());

        // HTTP/1.0 has no chunked coding: the body runs until the connection closes.
        const bool chunked = res.version() >= 11;
        if (chunked) res.chunked(true);
        else res.keep_alive(false);
        {
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        for (;;) {
            if (!piece.empty()) {
                deadline_ = clock::now() + o.io_timeout;
                if (chunked)
                    co_await asio::async_write(socket_, http::make_chunk(asio::buffer(piece)),
                                               asio::redirect_error(asio::use_awaitable, ec));
                else
                    co_await asio::async_write(socket_, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return false;
            }
            if (!*more) break;
            deadline_ = clock::now() + o.io_timeout;
            more = co_await make_piece();
            if (!more) {
                // The status is sent already: cut the reply short so the client sees it incomplete.
                log::error("HTTP reply stream failed", {{"err", more.error()}});
                co_return false;
            }
        }
        deadline_ = clock::now() + o.io_timeout;
        if (chunked)
            co_await asio::async_write(socket_, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // The stream failed before anything of its body was sent: 500 with the reply's fields.
    asio::awaitable<bool> write_stream_failure(Response& res, const Error& err) {
        log::error("HTTP reply stream failed", {{"err", err}});
        res.result(http::status::internal_server_error);
        res.body().clear();
        res.keep_alive(false);
        res.erase(http::field::content_type);
        res.prepare_payload();
        beast::error_code ec;
        co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // Half-closes and drops what the peer still sends, so that it reads our answer first.
    asio::awaitable<void> linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        deadline_ = clock::now() + kLingerTime;
        std::size_t total = buf_.size();
        buf_.clear();
        char scratch[16384];
        while (total < kLingerBytes) {
            std::size_t n =
                co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            total += n;
        }
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    clock::time_point deadline_{};
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Core> core_;
    listener::Opened opened_;  // counted open until the socket goes with this object
    listener::Slot slot_;
    std::optional<std::uint32_t> uid_;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
    bool body_failed_ = false;
    bool body_taken_ = false;
    bool in_route_ = false;
};

asio::awaitable<Result<>> accept_loop(std::shared_ptr<Core> core) {
    asio::steady_timer backoff(core->acceptor.get_executor());
    for (;;) {
        while (!core->slots->room_to_accept()) {
            backoff.expires_after(listener::kRoomWait);
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!core->acceptor.is_open()) break;  // the accept below ends the loop
        }
        auto [ec, socket] =
            co_await cloexec::accept(core->acceptor, core->protocol, asio::make_strand(core->acceptor.get_executor()));
        if (ec) {
            if (!core->acceptor.is_open() || ec == asio::error::operation_aborted)
                co_return fail("HTTP listener closed");
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::try_again)
                continue;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                // Out of descriptors or memory: wait a moment instead of spinning.
                if (std::uint64_t n = 0; core->accept_failures.note(n))
                    log::warn("HTTP API cannot accept a connection",
                              {{"err", ec.message()}, {"failed", n}, {"pause_ms", listener::kAcceptPause.count()}});
                backoff.expires_after(listener::kAcceptPause);
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            co_return fail(Error::os(ec.value(), "accept"));
        }
        // A peer on this host is known by its uid, so that no other user can take every slot.
        const auto uid = sock_diag::loopback_peer_uid(socket.native_handle());
        auto ex = socket.get_executor();
        auto c = std::make_shared<Connection>(std::move(socket), core);
        auto admitted = core->slots->admit(uid, [weak = std::weak_ptr<Connection>(c)] { Connection::cut(weak); });
        if (admitted.warn)
            log::warn("HTTP API connection limit reached; refusing new connections",
                      {{"limit", core->opts.max_connections}, {"evicted", core->slots->evicted()}});
        if (!admitted.slot) continue;  // the connection closes with `c`
        c->hold(std::move(admitted.slot), uid);
        c->set_no_delay();
        asio::co_spawn(ex, Connection::main(std::move(c)), [](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    log::debug("HTTP connection ended with an exception", {{"err", x.what()}});
                } catch (...) {
                }
            }
        });
    }
}

// 127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool loopback_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

Result<std::shared_ptr<Core>> bind_core(const asio::any_io_executor& ex, std::shared_ptr<const Router> router,
                                        const std::vector<tcp::endpoint>& endpoints, std::string_view bind,
                                        ServeOptions opts) {
    auto core = std::make_shared<Core>(ex);
    core->router = std::move(router);
    core->pool = opts.blocking ? opts.blocking : std::make_shared<asio::thread_pool>(2);
    core->opts = std::move(opts);
    core->slots = core->opts.slots ? core->opts.slots
                                   : listener::Slots::create(core->opts.max_connections, listener::Slots::daemon_uids());
    beast::error_code ec;
    for (const auto& ep : endpoints) {
        core->acceptor.close(ec);
        cloexec::open(core->acceptor, ep.protocol(), ec);
        if (ec) continue;
        core->protocol = ep.protocol();
        core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        core->acceptor.bind(ep, ec);
        if (ec) continue;
        core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) continue;
        log::info("HTTP management API listening", {{"addr", bind}});
        if (!loopback_address(ep.address()))
            log::warn("HTTP API listening on a non-loopback address — tokens travel unencrypted", {{"addr", bind}});
        return core;
    }
    if (!ec) ec = beast::error_code(EADDRNOTAVAIL, beast::system_category());
    core->acceptor.close();
    return fail(Error::os(ec.value(), "bind " + std::string(bind)));
}

void spawn_accept_loop(asio::io_context& io, std::shared_ptr<Core> core) {
    asio::co_spawn(io, accept_loop(core), [](std::exception_ptr e, Result<> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                r = fail(x.what());
            } catch (...) {
                r = fail("unknown exception");
            }
        }
        if (!r) log::error("HTTP API server error", {{"err", r.error()}});
    });
}

AuthState bootstrap_tokens() {
    AuthState auth = AuthState::load();
    auth.ensure_self_token();
    return auth;
}

}  // namespace

Result<std::vector<tcp::endpoint>> resolve_bind(std::string_view bind) {
    auto colon = bind.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax: " + std::string(bind));
    std::string host(bind.substr(0, colon));
    std::string port_text(bind.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5) return fail("invalid port in " + std::string(bind));
    for (char c : port_text) {
        if (c < '0' || c > '9') return fail("invalid port in " + std::string(bind));
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return fail("invalid port in " + std::string(bind));
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, static_cast<unsigned short>(port))};
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
    if (ec) return fail(Error(ec.message()).context("resolve " + host));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    if (out.empty()) return fail("resolve " + host + ": no addresses");
    return out;
}

Result<tcp::endpoint> serve_router(asio::io_context& io, std::shared_ptr<const Router> router, std::string_view bind,
                                   ServeOptions options) {
    auto endpoints = resolve_bind(bind);
    if (!endpoints) return fail(endpoints.error());
    auto core = bind_core(io.get_executor(), std::move(router), *endpoints, bind, std::move(options));
    if (!core) return fail(core.error());
    beast::error_code ec;
    auto local = (*core)->acceptor.local_endpoint(ec);
    spawn_accept_loop(io, *core);
    return local;
}

Result<tcp::endpoint> serve(asio::io_context& io, std::shared_ptr<ApiState> state, std::string_view bind,
                            ServeOptions options) {
    if (!state) return fail("no API state");
    state->auth = bootstrap_tokens();
    auto router = std::make_shared<Router>(make_router(state));
    return serve_router(io, std::move(router), bind, std::move(options));
}

namespace server {

asio::awaitable<Result<>> start(std::shared_ptr<ApiState> state, std::string bind, ServeOptions options) {
    if (!state) co_return fail("no API state");
    if (!options.blocking) options.blocking = std::make_shared<asio::thread_pool>(2);
    auto& pool = *options.blocking;
    state->auth = co_await offload(pool, &bootstrap_tokens);
    auto build = [state] { return std::make_shared<Router>(make_router(state)); };
    auto router = co_await offload(pool, std::move(build));
    auto resolve = [bind] { return resolve_bind(bind); };
    auto endpoints = co_await offload(pool, std::move(resolve));
    if (!endpoints) co_return fail(endpoints.error());
    auto ex = co_await asio::this_coro::executor;
    if (!options.slots) options.max_connections = listener::daemon_cap("HTTP API", options.max_connections);
    auto core = bind_core(ex, std::move(router), *endpoints, bind, std::move(options));
    if (!core) co_return fail(core.error());
    co_return co_await accept_loop(*core);
}

}  // namespace server

asio::awaitable<void> api_server_task(std::shared_ptr<ApiState> state, std::string bind, ServeOptions options) {
    auto r = co_await server::start(std::move(state), std::move(bind), std::move(options));
    if (!r) log::error("HTTP API server error", {{"err", r.error()}});
}

}  // namespace hv::api
