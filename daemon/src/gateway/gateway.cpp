#include "gateway/gateway.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/byte_budget.hpp"
#include "common/cloexec.hpp"
#include "common/counted_warn.hpp"
#include "common/listener_slots.hpp"
#include "common/log.hpp"
#include "common/sock_diag.hpp"
#include "common/utf8.hpp"
#include "config/vendor.hpp"
#include "gateway/router.hpp"
#include "gateway/state.hpp"

namespace hv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogLimit = "LLM gateway connection limit reached; closing new connections";
constexpr std::string_view kLogAcceptFailed = "LLM gateway cannot accept a connection";
constexpr std::string_view kClientBuildFailed = "gateway failed to build its HTTP client";
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body the handler did not read is drained up to this size so that the connection can be kept.
constexpr std::size_t kDrainLimit = 64 * 1024;
// Closing with unread input: read and drop at most this much, for at most kLingerTime, so that
// the agent receives the answer before the connection goes.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::string_view kLogBodyBudget = "LLM gateway request body budget full; requests refused";
// Bodies up to this size are read without the budget: an agent's ordinary request never waits.
constexpr std::size_t kUnbudgetedBody = 64 * 1024;
// A chunked body (no declared length) takes the budget in steps of this size as it grows.
constexpr std::size_t kChunkedBudgetStep = 1024 * 1024;
// How often a body that does not fit the budget looks again, and for how long.
constexpr auto kBudgetRetry = std::chrono::milliseconds(20);

struct Core {
    GatewayState state;
    Options opts;
    tcp::acceptor acceptor;
    tcp protocol = tcp::v4();
    std::shared_ptr<listener::Slots> slots;
    ByteBudget bodies;
    CountedWarn over_budget;
    listener::AcceptFailures accept_failures;

    Core(const asio::any_io_executor& ex, GatewayState s, Options o)
        : state(std::move(s)),
          opts(std::move(o)),
          acceptor(ex),
          slots(opts.slots ? opts.slots : listener::Slots::create(opts.max_connections, listener::Slots::daemon_uids())),
          bodies(opts.body_budget) {}
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// A request body is framed by its length or by the chunked coding alone: any other transfer
// coding (or chunked given twice, or after another) is not ours to pass on.
bool acceptable_transfer_coding(const http::request_parser<http::string_body>::value_type& msg) {
    std::size_t codings = 0;
    bool only_chunked = true;
    for (const auto& f : msg) {
        if (f.name() != http::field::transfer_encoding) continue;
        std::string_view list = sv(f.value());
        for (;;) {
            const std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) {
                ++codings;
                if (!utf8::equals_ascii_lower(item, "chunked")) only_chunked = false;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings == 0 || (codings == 1 && only_chunked);
}

// The fields of a header block that the parser accepted, in the order sent (the parser itself
// groups repeated names): request line skipped, values without surrounding blanks, folded lines
// joined with a space.
router::Headers header_lines(std::string_view block) {
    router::Headers out;
    bool first = true;
    while (!block.empty()) {
        const std::size_t eol = block.find('\n');
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) break;
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return v;
        };
        if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
            out.back().second.append(" ").append(trim(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return out;
}

// The reply head, written by hand so that every upstream header goes out as it came, repeated
// names in their own order. A body without a length gets one; 1xx, 204 and 304 carry none.
std::string reply_head(const router::GatewayReply& reply, unsigned version, bool keep, bool head_request) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(reply.status);
    out += ' ';
    const auto reason = sv(http::obsolete_reason(http::int_to_status(reply.status)));
    out += reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
    out += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        if (utf8::equals_ascii_lower(name, "content-length")) has_length = true;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!has_length && !bodiless && !head_request) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keep && version >= 11) out += "Connection: close\r\n";
    if (keep && version < 11) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

// One agent connection: its requests one after another. One watchdog timer per connection
// closes the socket when the current deadline passes; while a request is with the provider
// there is none on this side. Its slot may go to a newcomer whenever it waits on the agent (a
// head, a body, a reply the agent is slow to read, the linger), not while the provider works.
class Connection final : public router::BodyReader, public std::enable_shared_from_this<Connection> {
public:
    using clock = std::chrono::steady_clock;

    Connection(tcp::socket socket, std::shared_ptr<Core> core)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), core_(std::move(core)), opened_(core_->slots->opened()) {}

    void hold(listener::Slot slot) { slot_ = std::move(slot); }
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

    static asio::awaitable<void> main(std::shared_ptr<Connection> self) {
        self->deadline_ = clock::now() + self->core_->opts.request_timeout;
        asio::co_spawn(self->socket_.get_executor(), watchdog(self), asio::detached);
        co_await self->run();
        self->slot_.release();
        beast::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
        self->socket_.close(ec);
        self->timer_.cancel();
    }

    async::Task<Result<std::string>> read_body(std::size_t limit) override {
        if (body_failed_) co_return fail("request body already failed");
        if (body_taken_) co_return std::string();
        if (!parser_->is_done()) {
            const auto declared = parser_->content_length();
            if (declared && *declared > limit) {
                body_failed_ = true;
                co_return fail("body of " + std::to_string(*declared) + " bytes is over the limit of " +
                               std::to_string(limit) + " bytes");
            }
            // Waiting on the agent: the slot may go to a newcomer meanwhile.
            slot_.set_waiting(true);
            struct Busy {
                listener::Slot& slot;
                bool in_route;
                ~Busy() { slot.set_waiting(!in_route); }
            } busy{slot_, in_route_};
            budgeted_ = limit > kUnbudgetedBody && (!declared || *declared > kUnbudgetedBody);
            if (budgeted_ && !co_await take_budget(declared ? static_cast<std::size_t>(*declared) : kChunkedBudgetStep)) {
                body_failed_ = true;
                co_return fail("request bodies over their memory budget");
            }
            beast::error_code ec;
            deadline_ = request_deadline_;
            if (expects_continue_ && !continue_sent_) {
                continue_sent_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            if (!ec) {
                parser_->body_limit(limit);
                co_await read_rest(ec);
            }
            deadline_ = clock::time_point::max();
            if (over_budget_) {
                body_failed_ = true;
                co_return fail("request bodies over their memory budget");
            }
            if (trailer_too_large_) {
                body_failed_ = true;
                co_return fail("trailer fields over the limit of " + std::to_string(kHeaderLimit) + " bytes");
            }
            if (ec) {
                body_failed_ = true;
                if (ec == http::error::body_limit) co_return fail("body over the limit of " + std::to_string(limit) + " bytes");
                co_return fail(socket_.is_open() ? ec.message() : std::string("timed out"));
            }
        }
        body_taken_ = true;
        co_return std::move(parser_->get().body());
    }

    bool over_budget() const override { return over_budget_; }

private:
    static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
        const auto& o = self->core_->opts;
        auto tick = std::max<clock::duration>(std::min({o.request_timeout, o.idle_timeout, o.write_timeout}) / 8,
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

    // Takes `n` more bytes of the body budget, waiting for a share while others hold it, at most
    // for the budget wait; false (counted, one WARN a minute) when none came.
    asio::awaitable<bool> take_budget(std::size_t n) {
        const auto until = clock::now() + core_->opts.body_budget_wait;
        asio::steady_timer retry(socket_.get_executor());
        while (!hold_.take(core_->bodies, n)) {
            if (clock::now() >= until || !socket_.is_open()) {
                over_budget_ = true;
                if (std::uint64_t refused = 0; core_->over_budget.note(refused))
                    log::warn(kLogBodyBudget, {{"refused", refused},
                                               {"budget_bytes", core_->bodies.total()},
                                               {"held_bytes", core_->bodies.held()}});
                co_return false;
            }
            retry.expires_after(kBudgetRetry);
            co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return true;
    }

    // Reads and parses the rest of the message. The parser takes body bytes as they come but
    // holds back a chunk's size line and the trailer fields until they are whole: what it holds
    // counts against the head limit together with the header block.
    asio::awaitable<void> read_rest(beast::error_code& ec) {
        for (;;) {
            // One put() parses one part of the message (a chunk header, some body bytes).
            while (buf_.size() > 0) {
                const std::size_t body_before = parser_->get().body().size();
                std::size_t used = 0;
                try {
                    used = parser_->put(buf_.data(), ec);
                } catch (const std::length_error&) {
                    // One trailer field longer than the parser's fields can hold: past our limit too.
                    trailer_too_large_ = true;
                    co_return;
                }
                buf_.consume(used);
                const std::size_t framing = used - std::min(used, parser_->get().body().size() - body_before);
                if (parser_->chunked() && raw_head_.size() + framing > kHeaderLimit) {
                    trailer_too_large_ = true;
                    co_return;
                }
                if (ec == http::error::need_more) {
                    ec = {};
                    break;
                }
                if (ec || parser_->is_done()) co_return;
                if (used == 0) break;
            }
            if (parser_->chunked() && raw_head_.size() + buf_.size() > kHeaderLimit) {
                trailer_too_large_ = true;
                co_return;
            }
            // A chunked body grows past what it took: the next step first.
            if (budgeted_ && !parser_->content_length() && parser_->get().body().size() + 65536 > hold_.bytes() &&
                !co_await take_budget(kChunkedBudgetStep)) {
                ec = asio::error::no_buffer_space;
                co_return;
            }
            const std::size_t n =
                co_await socket_.async_read_some(buf_.prepare(65536), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::eof) ec = http::error::partial_message;
                co_return;
            }
            buf_.commit(n);
        }
    }

    enum class HeaderRead { Ok, Closed, Bad, TooLarge };

    asio::awaitable<HeaderRead> read_header(bool first) {
        const auto& o = core_->opts;
        bool started = buf_.size() > 0;
        slot_.set_waiting(true);
        auto begin = [&] {
            request_deadline_ = clock::now() + o.request_timeout;
            deadline_ = request_deadline_;
        };
        if (started || first) begin();
        else deadline_ = clock::now() + o.idle_timeout;
        beast::error_code ec;
        for (;;) {
            if (buf_.size() > 0) {
                std::size_t used = parser_->put(buf_.data(), ec);
                const auto* bytes = static_cast<const char*>(buf_.data().data());
                raw_head_.append(bytes, std::min(used, buf_.size()));
                buf_.consume(used);
                if (ec == http::error::need_more) ec = {};
                else if (ec == http::error::header_limit) co_return HeaderRead::TooLarge;
                else if (ec) co_return HeaderRead::Bad;
                if (parser_->is_header_done()) {
                    slot_.set_waiting(false);
                    co_return HeaderRead::Ok;
                }
                if (used == 0 && buf_.size() >= kHeaderLimit) co_return HeaderRead::TooLarge;
            }
            std::size_t n = co_await socket_.async_read_some(buf_.prepare(8192), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return HeaderRead::Closed;
            buf_.commit(n);
            if (!started) {
                started = true;
                begin();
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
            parser_->body_limit(boost::none);  // checked when the body is read
            continue_sent_ = body_failed_ = body_taken_ = trailer_too_large_ = over_budget_ = budgeted_ = false;
            raw_head_.clear();

            auto hr = co_await read_header(first);
            first = false;
            if (hr == HeaderRead::Closed) co_return;
            if (hr != HeaderRead::Ok) {
                co_await refuse(hr == HeaderRead::TooLarge ? http::status::request_header_fields_too_large
                                                           : http::status::bad_request);
                co_return;
            }

            auto& msg = parser_->get();
            slot_.set_waiting(true);  // what follows until the route waits on the agent
            if (!acceptable_transfer_coding(msg)) {
                co_await refuse(http::status::bad_request);
                co_return;
            }
            auto expect = msg.find(http::field::expect);
            expects_continue_ = expect != msg.end() && utf8::equals_ascii_lower(sv(expect->value()), "100-continue");
            slot_.set_waiting(false);
            router::ClientRequest req;
            req.method = std::string(sv(msg.method_string()));
            req.target = std::string(sv(msg.target()));
            req.headers = header_lines(raw_head_);

            // The provider may take long; the agent's side has no deadline meanwhile, and the slot
            // is held.
            deadline_ = clock::time_point::max();
            in_route_ = true;
            router::GatewayReply reply = co_await router::proxy_handler(core_->state, req, *this);
            in_route_ = false;
            hold_.reset();  // the body went with the exchange
            slot_.set_waiting(true);
            if (trailer_too_large_) {
                co_await refuse(http::status::request_header_fields_too_large);
                co_return;
            }

            bool keep = msg.keep_alive() && req.method != "CONNECT";
            bool unread = false;
            if (!body_failed_ && !parser_->is_done()) {
                if ((expects_continue_ && !continue_sent_) || !keep) {
                    keep = false;
                    unread = true;
                } else {
                    auto drained = co_await read_body(kDrainLimit);
                    if (!drained) keep = false;
                }
            }
            if (body_failed_) {
                keep = false;
                unread = true;
            }

            const bool head = msg.method() == http::verb::head;
            const std::string head_text = reply_head(reply, msg.version(), keep, head);
            deadline_ = clock::now() + o.write_timeout;
            std::array<asio::const_buffer, 2> wire = {asio::buffer(head_text), asio::buffer(reply.body)};
            if (head) wire[1] = asio::const_buffer();
            co_await asio::async_write(socket_, wire, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (!keep) {
                if (unread) co_await linger();
                co_return;
            }
        }
    }

    // An empty reply with `status`, then the connection closes (after lingering on what the
    // agent still sends).
    asio::awaitable<void> refuse(http::status status) {
        beast::error_code ec;
        http::response<http::string_body> res{status, 11};
        res.keep_alive(false);
        res.prepare_payload();
        deadline_ = clock::now() + core_->opts.write_timeout;
        co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await linger();
    }

    asio::awaitable<void> linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        deadline_ = clock::now() + kLingerTime;
        std::size_t total = buf_.size();
        buf_.clear();
        char scratch[16384];
        while (total < kLingerBytes) {
            std::size_t n = co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            total += n;
        }
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    clock::time_point deadline_{};
    clock::time_point request_deadline_{};
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string raw_head_;  // the header block as received, for the order of its fields
    std::shared_ptr<Core> core_;
    listener::Opened opened_;  // counted open until the socket goes with this object
    listener::Slot slot_;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
    bool body_failed_ = false;
    bool body_taken_ = false;
    bool trailer_too_large_ = false;
    bool in_route_ = false;
    bool budgeted_ = false;     // the current body counts against the body budget
    bool over_budget_ = false;  // the current body found no share of it
    BudgetHold hold_;
};

asio::awaitable<Result<>> accept_loop(std::shared_ptr<Core> core) {
    asio::steady_timer backoff(core->acceptor.get_executor());
    // Up while this loop accepts: the component health report reads it.
    struct Listening {
        std::atomic<bool>* flag;
        explicit Listening(std::atomic<bool>* f) : flag(f) {
            if (flag) flag->store(true);
        }
        ~Listening() {
            if (flag) flag->store(false);
        }
    } listening{core->opts.listening.get()};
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
                co_return fail(Error("listener closed").context("gateway: serve"));
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
                continue;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                if (std::uint64_t n = 0; core->accept_failures.note(n))
                    log::warn(kLogAcceptFailed, {{"err", ec.message()}, {"failed", n}, {"pause_ms", listener::kAcceptPause.count()}});
                backoff.expires_after(listener::kAcceptPause);
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            co_return fail(Error::os(ec.value(), "accept").context("gateway: serve"));
        }
        // A peer on this host is known by its uid, so that no other user can take every slot.
        const auto uid = sock_diag::loopback_peer_uid(socket.native_handle());
        auto ex = socket.get_executor();
        auto c = std::make_shared<Connection>(std::move(socket), core);
        auto admitted = core->slots->admit(uid, [weak = std::weak_ptr<Connection>(c)] { Connection::cut(weak); });
        if (admitted.warn) log::warn(kLogLimit, {{"limit", core->opts.max_connections}, {"evicted", core->slots->evicted()}});
        if (!admitted.slot) continue;  // the connection closes with `c`
        c->hold(std::move(admitted.slot));
        c->set_no_delay();
        asio::co_spawn(ex, Connection::main(std::move(c)), [](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    log::debug("LLM gateway connection ended with an exception", {{"err", x.what()}});
                } catch (...) {
                }
            }
        });
    }
}

// "127.0.0.1:7710" or "[::1]:7710"; only loopback IP literals.
Result<tcp::endpoint> loopback_endpoint(const std::string& addr) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address syntax");
    std::string host = addr.substr(0, colon);
    const std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5) return fail("invalid port");
    for (char c : port_text) {
        if (c < '0' || c > '9') return fail("invalid port");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return fail("invalid port");
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail("invalid IP address");
    if (!ip.is_loopback()) return fail("not a loopback address");
    return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

GatewayState make_state(const asio::any_io_executor& ex, async::Sender<SecurityEvent> events, const upstream::Limits& limits) {
    auto state = GatewayState::create(ex, std::move(events), limits);
    if (!state) throw std::runtime_error(std::string(kClientBuildFailed) + ": " + state.error().to_string());
    return std::move(*state);
}

Result<std::shared_ptr<Core>> bind_core(const asio::any_io_executor& ex, async::Sender<SecurityEvent> events, Options opts) {
    if (opts.addr.empty()) opts.addr = config::vendor::gateway_addr();
    const std::string addr = opts.addr;
    auto endpoint = loopback_endpoint(addr);
    if (!endpoint) return fail(std::move(endpoint.error()).context("gateway: bind " + addr));
    auto core = std::make_shared<Core>(ex, make_state(ex, std::move(events), opts.limits), std::move(opts));
    beast::error_code ec;
    cloexec::open(core->acceptor, endpoint->protocol(), ec);
    core->protocol = endpoint->protocol();
    if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(*endpoint, ec);
    if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        core->acceptor.close(ignored);
        return fail(Error::os(ec.value()).context("gateway: bind " + addr));
    }
    log::info(kLogListening, {{"addr", addr}});
    return core;
}

async::Task<void> gateway_task(async::Sender<SecurityEvent> events, std::shared_ptr<std::atomic<bool>> listening) {
    Options options;
    options.listening = std::move(listening);
    options.max_connections = listener::daemon_cap("LLM gateway", options.max_connections);
    auto r = co_await start_gateway(std::move(events), std::move(options));
    if (!r) log::error(kLogExited, {{"err", r.error()}});
}

}  // namespace

Result<GatewayState> GatewayState::create(const async::Executor& ex, async::Sender<SecurityEvent> event_tx,
                                          upstream::Limits limits) {
    upstream::Client::Options o;
    o.limits = limits;
    auto client = upstream::Client::create(ex, o);
    if (!client) return fail(client.error());
    return GatewayState{std::move(*client), std::move(event_tx)};
}

void spawn(const async::Executor& ex, async::Sender<SecurityEvent> events, std::shared_ptr<std::atomic<bool>> listening) {
    async::spawn(ex, gateway_task(std::move(events), std::move(listening)), "llm_gateway");
}

async::Task<Result<>> start_gateway(async::Sender<SecurityEvent> events, Options options) {
    auto ex = co_await asio::this_coro::executor;
    auto core = bind_core(ex, std::move(events), std::move(options));
    if (!core) co_return fail(core.error());
    co_return co_await accept_loop(*core);
}

Result<std::uint16_t> serve(const async::Executor& ex, async::Sender<SecurityEvent> events, Options options) {
    auto core = bind_core(ex, std::move(events), std::move(options));
    if (!core) return fail(core.error());
    beast::error_code ec;
    const auto port = (*core)->acceptor.local_endpoint(ec).port();
    asio::co_spawn(ex, accept_loop(*core), [](std::exception_ptr e, Result<> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                r = fail(x.what());
            } catch (...) {
                r = fail("unknown exception");
            }
        }
        if (!r) log::error(kLogExited, {{"err", r.error()}});
    });
    return port;
}

}  // namespace hv::gateway
