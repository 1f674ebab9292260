#include "proxy/forward_proxy.hpp"

#include "proxy/proxy.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/agent_detect.hpp"
#include "common/cloexec.hpp"
#include "common/counted_warn.hpp"
#include "common/listener_slots.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/sock_diag.hpp"
#include "common/upstream.hpp"
#include "config/vendor.hpp"
#include "identity/ca.hpp"
#include "proxy/connect.hpp"
#include "proxy/leaf_cache.hpp"
#include "proxy/owner_lookups.hpp"
#include "proxy/tunnel_traffic.hpp"

namespace hv::forward_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The owner-lookup share of peers whose uid is not known.
constexpr std::uint32_t kUnknownUidKey = 0xffffffffu;

constexpr std::string_view kLogListening = "Forward inspection proxy listening (agent prompt capture)";
constexpr std::string_view kLogExited = "forward inspection proxy exited with error";
constexpr std::string_view kLogConnect = "forward proxy: CONNECT";
constexpr std::string_view kLogConnectionError = "forward proxy connection error";
constexpr std::string_view kLogTunnelLimit = "Forward proxy: open tunnel limit reached, connections closed";
constexpr std::string_view kLogLookupsBusy = "forward proxy: socket owner lookups busy, tunnel attributed to no process";
constexpr std::string_view kLogLookupLate = "forward proxy: socket owner lookup too slow, tunnel attributed to no process";
constexpr std::string_view kLogAcceptFailed = "forward proxy cannot accept a connection";
constexpr std::string_view kIdleClosed = "tunnel idle";
constexpr std::string_view kCutForNewcomer = "closed for a newer connection at the tunnel limit";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBindContext = "forward proxy: bind ";
constexpr std::string_view kClientClosed = "client closed before CONNECT";
constexpr std::string_view kPreambleTooLarge = "CONNECT preamble too large";
constexpr std::string_view kPreambleTimedOut = "CONNECT preamble timed out";
constexpr std::string_view kPortNotAllowed = "CONNECT port not allowed";
constexpr std::string_view kWriteReply = "write CONNECT reply";
constexpr std::string_view kTlsAccept = "TLS accept from agent";
constexpr std::string_view kConnectUpstream = "connect upstream";
constexpr std::string_view kNoAddress = "could not resolve to any address";
constexpr std::string_view kBadSni = "bad SNI";
constexpr std::string_view kTlsConnect = "TLS connect upstream";
constexpr std::string_view kTimedOut = "timed out";
// Reads take what is ready up to this, so that a fast stream is relayed in few large writes.
constexpr std::size_t kPumpPiece = 64 * 1024;
// What the records of one pump write are gathered in before they go out in one system call (a
// pump piece is four full records and their framing). The write buffer starts at the library's
// small default (small writes are gathered, a full record goes straight out) and grows to the
// batch size on the first write of more than one record, so that idle tunnels do not hold it.
constexpr std::size_t kTlsWriteBatch = 80 * 1024;
// The write buffer's size once a direction idles again: the library's default is 4 KiB, and it
// only allocates anew for a size above that, so one byte more.
constexpr std::size_t kTlsWriteSmall = 4 * 1024 + 1;

// A pump's read buffer, taken only while bytes are read into it: a direction that waits for
// its peer holds none, so that many idle or stalled tunnels cost no pump memory.
class PieceBuf {
public:
    char* get() {
        if (!p_) p_.reset(new char[kPumpPiece]);  // left uninitialised: only what is read is touched
        return p_.get();
    }
    char* data() const { return p_.get(); }
    void drop() { p_.reset(); }

private:
    std::unique_ptr<char[]> p_;
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The library's reason for the last failure on this thread (the queue is cleared).
std::string fwd_tls_reason(int ssl_error) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return buf;
    }
    if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) return "connection closed";
    return "TLS error " + std::to_string(ssl_error);
}

// One TLS connection driven directly on its non-blocking socket, and a half-close that sends
// close_notify without waiting for the peer's. The two directions of a tunnel use it at once
// (one reads it, the other writes it), and a direction whose stream is flowing writes from a
// strand of its own: every library call on the session is made under `mu`, held for that one
// call and never across a wait. The socket's read and write waits may then be started from two
// strands; nothing cancels, shuts or closes the socket while both directions run.
// Lock order: a connection's lock, then the session store's (the library hands new sessions to
// it during reads and handshakes); a tunnel's traffic lock is never held with another.
struct TlsSocket {
    tcp::socket sock;
    SslPtr ssl;
    std::mutex mu;  // the session and its BIOs
    bool shutdown_sent = false;
    std::atomic<bool> batch_grown{false};  // the write buffer has its batch size

    explicit TlsSocket(tcp::socket s) : sock(std::move(s)) {}

    // Attaches a new TLS session of `ctx` to the socket.
    bool attach(SSL_CTX* ctx, bool server) {
        error_code ec;
        sock.non_blocking(true, ec);
        if (ec) return false;
        ssl.reset(SSL_new(ctx));
        if (!ssl) return false;
        // Records are written into a buffer in front of the socket and sent together when a
        // write (or a handshake flight) is flushed, instead of one system call per record.
        const int fd = sock.native_handle();
        BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
        BIO* batch = BIO_new(BIO_f_buffer());
        BIO* wsock = BIO_new_socket(fd, BIO_NOCLOSE);
        if (!rbio || !batch || !wsock) {
            BIO_free(rbio);
            BIO_free(batch);
            BIO_free(wsock);
            return false;
        }
        SSL_set_bio(ssl.get(), rbio, BIO_push(batch, wsock));
        // Released buffers: a connection with nothing in flight holds no record buffers.
        SSL_set_mode(ssl.get(),
                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
        SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
        // Records are read from the socket as much at a time as the buffer holds, not header
        // and body in two reads each.
        SSL_set_read_ahead(ssl.get(), 1);
        if (server) SSL_set_accept_state(ssl.get());
        else SSL_set_connect_state(ssl.get());
        return true;
    }

    // One library call under the session's lock: SSL_ERROR_NONE, or what the library reports.
    template <class Op>
    int call(Op& op) {
        std::lock_guard lock(mu);
        ERR_clear_error();
        const int r = op();
        return r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    }

    // Runs one library call until it no longer waits for the socket: SSL_ERROR_NONE or the error.
    template <class Op>
    asio::awaitable<int> drive(Op op) {
        for (;;) {
            const int e = call(op);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return e;
            auto [ec] = co_await sock.async_wait(
                e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kAwait);
            if (ec) {
                ERR_clear_error();
                co_return SSL_ERROR_SYSCALL;
            }
        }
    }

    asio::awaitable<int> handshake() {
        auto op = [this] { return SSL_do_handshake(ssl.get()); };
        co_return co_await drive(op);
    }

    // Bytes read into `piece` (kPumpPiece at most), or 0 when the peer closed or the connection
    // failed. Once some bytes came, what else is ready at once (further records) is taken too,
    // without waiting. While nothing is ready the piece is given back, and so is the grown write
    // buffer of `idle_writer` (the connection this direction writes to, when nothing else writes
    // it meanwhile).
    asio::awaitable<std::size_t> read_piece(PieceBuf& piece, TlsSocket* idle_writer) {
        std::size_t got = 0;
        for (;;) {
            char* buf = piece.get();
            auto op = [&] { return SSL_read_ex(ssl.get(), buf, kPumpPiece, &got); };
            const int e = call(op);
            if (e == SSL_ERROR_NONE) break;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                co_return 0;
            }
            if (e == SSL_ERROR_WANT_READ) {
                piece.drop();
                if (idle_writer) idle_writer->shrink_write_buffer();
            }
            auto [ec] = co_await sock.async_wait(
                e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kAwait);
            if (ec) {
                ERR_clear_error();
                co_return 0;
            }
        }
        char* buf = piece.data();
        std::size_t last = got;
        while (got < kPumpPiece) {
            std::size_t more = 0;
            {
                std::lock_guard lock(mu);
                // With no bytes in hand, another read costs a system call; after a record shorter
                // than the largest the peer has usually sent all it had (the next read finds out).
                if (last < SSL3_RT_MAX_PLAIN_LENGTH && SSL_has_pending(ssl.get()) != 1) break;
                ERR_clear_error();
                if (SSL_read_ex(ssl.get(), buf + got, kPumpPiece - got, &more) != 1) {
                    ERR_clear_error();  // nothing ready, or the end: the next read reports it
                    break;
                }
            }
            got += more;
            last = more;
        }
        co_return got;
    }

    // Back to the small write buffer once it holds nothing.
    void shrink_write_buffer() {
        if (!batch_grown.load(std::memory_order_relaxed) || !ssl) return;
        std::lock_guard lock(mu);
        BIO* w = SSL_get_wbio(ssl.get());
        if (BIO_wpending(w) == 0 && BIO_set_write_buffer_size(w, kTlsWriteSmall) == 1)
            batch_grown.store(false, std::memory_order_relaxed);
    }

    // The whole of `data`; false when the connection failed first.
    asio::awaitable<bool> write_all(std::string_view data) {
        if (!batch_grown.load(std::memory_order_relaxed) && data.size() > SSL3_RT_MAX_PLAIN_LENGTH) {
            std::lock_guard lock(mu);
            // Only while it holds nothing: resizing drops what it holds.
            BIO* w = SSL_get_wbio(ssl.get());
            if (BIO_wpending(w) == 0)
                batch_grown.store(BIO_set_write_buffer_size(w, kTlsWriteBatch) == 1, std::memory_order_relaxed);
        }
        while (!data.empty()) {
            std::size_t put = 0;
            auto op = [&] { return SSL_write_ex(ssl.get(), data.data(), data.size(), &put); };
            const int e = co_await drive(op);
            if (e != SSL_ERROR_NONE || put == 0) {
                ERR_clear_error();
                co_return false;
            }
            data.remove_prefix(put);
        }
        co_return co_await flush();
    }

    // Sends what the write buffer holds; false when the connection failed first.
    asio::awaitable<bool> flush() {
        for (;;) {
            bool sent = false;
            bool retry = false;
            {
                std::lock_guard lock(mu);
                BIO* w = SSL_get_wbio(ssl.get());
                ERR_clear_error();
                sent = BIO_flush(w) > 0;
                retry = !sent && BIO_should_retry(w);
            }
            if (sent) co_return true;
            if (!retry) break;
            auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kAwait);
            if (ec) break;
        }
        ERR_clear_error();
        co_return false;
    }

    // One close_notify (flushed to the socket, the peer's is not awaited), then the socket's
    // sending side. Failures are ignored: the connection may already be gone.
    asio::awaitable<void> half_close() {
        if (shutdown_sent) co_return;
        shutdown_sent = true;
        if (ssl) {
            // SSL_shutdown reports 0 once close_notify is sent; only a full socket makes it wait.
            auto op = [this] { return SSL_shutdown(ssl.get()) >= 0 ? 1 : -1; };
            for (int tries = 0; tries < 64; ++tries) {
                if (call(op) != SSL_ERROR_WANT_WRITE) break;
                auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kAwait);
                if (ec) break;
            }
            (void)co_await flush();
        }
        error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

// Client sessions of the upstream handshakes by "host:port", so that a new tunnel to a host
// resumes (no certificate chain sent and verified again, no signature). A TLS 1.3 ticket is used
// once (taken out); a TLS 1.2 session may serve several. A few per host serve tunnels opened at
// once; at most kMaxHosts hosts, the least recently stored dropped.
class UpstreamSessions {
public:
    static constexpr std::size_t kPerHost = 4;
    static constexpr std::size_t kMaxHosts = 1024;

    ~UpstreamSessions() {
        for (auto& [host, list] : by_host_)
            for (SSL_SESSION* s : list) SSL_SESSION_free(s);
    }

    // Makes `ctx` hand its new client sessions to the store of the connection they belong to.
    static void install(SSL_CTX* ctx) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &UpstreamSessions::on_new_session);
    }

    // Before the handshake: offers a stored session for `key` and files later ones under it.
    // `key` must outlive the connection's handshakes and reads.
    void attach(SSL* ssl, const std::string* key) {
        SSL_set_ex_data(ssl, index(), this);
        SSL_set_ex_data(ssl, key_index(), const_cast<std::string*>(key));
        if (SSL_SESSION* s = take(*key)) {
            SSL_set_session(ssl, s);
            SSL_SESSION_free(s);
        }
    }

private:
    static int index() {
        static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return i;
    }
    static int key_index() {
        static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return i;
    }

    static int on_new_session(SSL* ssl, SSL_SESSION* session) {
        auto* self = static_cast<UpstreamSessions*>(SSL_get_ex_data(ssl, index()));
        auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
        if (!self || !key || SSL_SESSION_is_resumable(session) != 1) return 0;
        self->put(*key, session);
        return 1;  // the store keeps the reference
    }

    SSL_SESSION* take(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = by_host_.find(key);
        if (it == by_host_.end() || it->second.empty()) return nullptr;
        SSL_SESSION* s = it->second.back();
        if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
            it->second.pop_back();
        } else {
            SSL_SESSION_up_ref(s);
        }
        return s;
    }

    void put(const std::string& key, SSL_SESSION* s) {
        std::lock_guard lock(mu_);
        auto [it, fresh] = by_host_.try_emplace(key);
        if (fresh) {
            order_.push_back(key);
            if (order_.size() > kMaxHosts) {
                auto old = by_host_.find(order_.front());
                for (SSL_SESSION* o : old->second) SSL_SESSION_free(o);
                by_host_.erase(old);
                order_.pop_front();
            }
        }
        auto& list = it->second;
        if (list.size() >= kPerHost) {
            SSL_SESSION_free(list.front());
            list.erase(list.begin());
        }
        list.push_back(s);
    }

    std::mutex mu_;
    std::unordered_map<std::string, std::vector<SSL_SESSION*>> by_host_;
    std::deque<std::string> order_;  // hosts in the order they were first stored
};

struct Listener {
    std::shared_ptr<const identity::SpiffeCa> ca;
    async::Sender<SecurityEvent> events;
    std::shared_ptr<upstream::Client> client;  // its verified context serves every upstream handshake
    UpstreamSessions sessions;
    LeafCache leaves;
    async::Executor io;  // the runtime's, not a strand
    Options options;
    std::shared_ptr<listener::Slots> slots;
    OwnerLookups lookups;
    CountedWarn unattributed;
    CountedWarn lookups_late;
    listener::AcceptFailures accept_failures;
    // Agents and processes in a session; held apart so that a lookup never holds the listener.
    std::shared_ptr<const ClaimBound> claim_bound;

    Listener(std::shared_ptr<const identity::SpiffeCa> c, async::Sender<SecurityEvent> e,
             std::shared_ptr<upstream::Client> cl, async::Executor i, Options o)
        : ca(c), events(std::move(e)), client(std::move(cl)), leaves(std::move(c), o.leaf_cache_hosts),
          io(std::move(i)), options(std::move(o)),
          slots(listener::Slots::create(options.max_tunnels, listener::Slots::daemon_uids())),
          lookups(kOwnerLookupThreads, options.owner_lookups_waiting),
          claim_bound(std::make_shared<const ClaimBound>(
              [in_session = options.in_session](std::uint32_t pid, std::string_view comm) {
                  return agent_detect::detect_agent_for_pid(pid, comm).has_value() || (in_session && in_session(pid));
              })) {
        // The client is this proxy's own: no other stream is made from its context.
        UpstreamSessions::install(client->tls_context());
    }
};

// The sockets of one tunnel and the watchdog of its setup steps, all on the tunnel's strand
// (a flowing direction's writer runs on a strand of its own made from `io`).
struct Tunnel : std::enable_shared_from_this<Tunnel> {
    async::Executor io;
    TlsSocket agent;
    TlsSocket upstream;
    asio::steady_timer timer;
    std::optional<tcp::resolver> resolver;
    std::string session_key;  // "host:port" of the upstream's stored sessions
    asio::steady_timer pid_ready;  // cancelled once the socket owner is known
    bool pid_late = false;         // the wait for it ran out: the tunnel is attributed to no process
    std::uint32_t pid = 0;
    bool pid_known = false;
    std::exception_ptr pid_failed;
    bool timed_out = false;
    bool cut_off = false;  // a newcomer took its slot
    // Set with cut_off, from any thread: a lookup of the tunnel's owner not begun is skipped.
    std::atomic<bool> given_way{false};
    bool armed = false;
    bool timer_waiting = false;
    bool pumping = false;  // established: both directions relay
    std::chrono::steady_clock::time_point deadline;
    // Established: the tunnel closes once neither side has sent anything for idle_limit.
    std::chrono::milliseconds idle_limit{0};
    std::chrono::steady_clock::time_point last_io;
    // The slot's flag: whether the tunnel may give its slot to a newcomer (see set_waiting).
    std::shared_ptr<listener::WaitFlag> waiting;
    // Counted open until both sockets go with this object.
    listener::Opened opened;

    Tunnel(tcp::socket s, async::Executor runtime)
        : io(std::move(runtime)),
          agent(std::move(s)),
          upstream(tcp::socket(agent.sock.get_executor())),
          timer(agent.sock.get_executor()),
          pid_ready(agent.sock.get_executor(), std::chrono::steady_clock::time_point::max()) {}

    // Past `d` (the same for every step), whatever step is running fails: waits are cancelled
    // and the sockets shut down (not closed, so that no descriptor number is reused under a TLS
    // session). Each step only moves the deadline: the one timer wait, ending before it, waits
    // again for the rest, so that a step costs no timer cancellation (a handler run, often on
    // another thread).
    void arm(std::chrono::milliseconds d) {
        timed_out = false;
        armed = true;
        deadline = std::chrono::steady_clock::now() + d;
        if (!timer_waiting) wait_for_deadline();
    }
    // The wait holds the tunnel only weakly: a tunnel that ends is not kept for its timer.
    void disarm() { armed = false; }

    // From the setup's end: the tunnel closes after `limit` without a byte either way.
    void watch_idle(std::chrono::milliseconds limit) {
        idle_limit = limit;
        last_io = std::chrono::steady_clock::now();
        pumping = true;
        timed_out = false;
        armed = true;
        deadline = last_io + limit;
        if (!timer_waiting) wait_for_deadline();
    }
    // A read came (on the tunnel's strand).
    void touch() {
        last_io = std::chrono::steady_clock::now();
        if (waiting) waiting->touch();
    }

    // Whether a newcomer may take the tunnel's slot: true while it waits on the agent.
    void set_waiting(bool w) const {
        if (waiting) waiting->set(w);
    }

    // Ends the tunnel from its strand: a newcomer took its slot.
    static void cut(const std::weak_ptr<Tunnel>& weak) {
        auto self = weak.lock();
        if (!self) return;
        self->given_way.store(true, std::memory_order_relaxed);
        auto strand = self->agent.sock.get_executor();
        asio::post(strand, [self = std::move(self)] {
            self->cut_off = true;
            if (self->pumping) {
                self->end_both();
                return;
            }
            error_code ignored;
            self->agent.sock.cancel(ignored);
            if (self->agent.sock.is_open()) self->agent.sock.shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    // Ends both connections in the kernel: every wait on them wakes and fails, without touching
    // the socket objects that the two directions (one may write from a strand of its own) use.
    void end_both() {
        for (tcp::socket* sock : {&agent.sock, &upstream.sock})
            if (sock->is_open()) ::shutdown(sock->native_handle(), SHUT_RDWR);
    }

private:
    void wait_for_deadline() {
        timer_waiting = true;
        timer.expires_at(deadline);
        timer.async_wait([weak = weak_from_this()](const error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self->timer_waiting = false;
            if (ec || !self->armed) return;
            if (self->pumping) {
                const auto due = self->last_io + self->idle_limit;
                if (std::chrono::steady_clock::now() < due) {
                    self->deadline = due;
                    self->wait_for_deadline();
                    return;
                }
                self->timed_out = true;
                self->end_both();
                return;
            }
            if (std::chrono::steady_clock::now() < self->deadline) {
                self->wait_for_deadline();
                return;
            }
            self->timed_out = true;
            if (self->resolver) self->resolver->cancel();
            for (tcp::socket* sock : {&self->agent.sock, &self->upstream.sock}) {
                error_code ignored;
                sock->cancel(ignored);
                if (sock->is_open()) sock->shutdown(tcp::socket::shutdown_both, ignored);
            }
        });
    }
};

std::string fwd_peer_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

std::string fwd_strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

bool fwd_is_ip(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A host name usable for SNI: dot-separated labels of letters, digits, "-" and "_", 1 to 63
// bytes each, 253 in all (one trailing dot allowed).
bool fwd_usable_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

std::optional<std::uint16_t> fwd_port_of(std::string_view addr) {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view p = addr.substr(colon + 1);
    std::uint16_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
    return v;
}

Result<tcp::endpoint> fwd_loopback_endpoint(const std::string& addr) {
    const auto port = fwd_port_of(addr);
    if (!port) return fail("invalid port");
    error_code ec;
    const auto ip = asio::ip::make_address(fwd_strip_brackets(std::string_view(addr).substr(0, addr.rfind(':'))), ec);
    if (ec) return fail("invalid IP address");
    if (!ip.is_loopback()) return fail("not a loopback address");
    return tcp::endpoint(ip, *port);
}

// The agent's end of the accepted connection as the kernel's socket table knows it.
PeerSocket fwd_peer_socket(const tcp::endpoint& peer, const tcp::endpoint& local) {
    PeerSocket ps;
    auto put = [](const asio::ip::address& a, std::array<std::uint8_t, 16>& out) {
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        } else {
            const auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        }
    };
    ps.family = local.address().is_v4() ? AF_INET : AF_INET6;
    put(peer.address(), ps.local);
    ps.local_port = peer.port();
    put(local.address(), ps.remote);
    ps.remote_port = local.port();
    return ps;
}

asio::awaitable<Result<ConnectRequest>> read_connect(Tunnel& t) {
    std::string buf;
    buf.reserve(kPreambleReadPiece);
    char piece[kPreambleReadPiece];
    error_code nb;
    t.agent.sock.non_blocking(true, nb);
    for (;;) {
        // What has arrived is read at once; only an empty socket is waited for (a completed
        // read would otherwise go through the scheduler, often to another thread).
        error_code ec;
        std::size_t n = t.agent.sock.read_some(asio::buffer(piece), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await t.agent.sock.async_wait(tcp::socket::wait_read, kAwait);
            if (t.timed_out) co_return fail(std::string(kPreambleTimedOut));
            if (t.cut_off) co_return fail(std::string(kCutForNewcomer));
            if (wec) co_return fail(Error::os(wec.value()));
            continue;
        }
        if (t.timed_out) co_return fail(std::string(kPreambleTimedOut));
        if (t.cut_off) co_return fail(std::string(kCutForNewcomer));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return fail(std::string(kClientClosed));
        if (ec) co_return fail(Error::os(ec.value()));
        buf.append(piece, n);
        switch (preamble_state(buf)) {
            case PreambleState::Complete:
                co_return parse_connect(buf);
            case PreambleState::TooLarge:
                co_return fail(std::string(kPreambleTooLarge));
            case PreambleState::NeedMore:
                break;
        }
    }
}

bool fwd_port_allowed(const Options& o, std::uint16_t port) {
    return port == kAllowedConnectPort || std::find(o.extra_ports.begin(), o.extra_ports.end(), port) != o.extra_ports.end();
}

// The upstream's addresses in resolver order (an IP literal or a test host needs none).
asio::awaitable<Result<std::vector<tcp::endpoint>>> fwd_resolve(Tunnel& t, const Options& o, const std::string& host,
                                                                std::uint16_t port) {
    std::vector<tcp::endpoint> out;
    error_code ec;
    if (const auto ip = asio::ip::make_address(host, ec); !ec) {
        out.emplace_back(ip, port);
        co_return out;
    }
    std::string lower = host;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(o.loopback_hosts.begin(), o.loopback_hosts.end(), lower) != o.loopback_hosts.end()) {
        out.emplace_back(asio::ip::address_v4::loopback(), port);
        co_return out;
    }
    t.resolver.emplace(t.agent.sock.get_executor());
    auto [rec, results] = co_await t.resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                             kAwait);
    t.resolver.reset();
    if (t.timed_out) co_return fail(std::string(kTimedOut));
    if (rec && rec != asio::error::host_not_found && rec != asio::error::host_not_found_try_again &&
        rec != asio::error::no_data)
        co_return fail(rec.message());
    for (const auto& r : results) out.push_back(r.endpoint());
    if (out.empty()) co_return fail(std::string(kNoAddress));
    co_return out;
}

asio::awaitable<Result<>> fwd_connect(Tunnel& t, const std::vector<tcp::endpoint>& endpoints) {
    error_code last = asio::error::host_not_found;
    auto& sock = t.upstream.sock;
    for (const auto& ep : endpoints) {
        if (t.timed_out) break;
        error_code ignored;
        sock.close(ignored);
        cloexec::open(sock, ep.protocol(), last);
        if (!last) sock.non_blocking(true, last);
        if (last) continue;
        // A loopback connection is often complete when connect() returns: then no wait at all.
        const int fd = sock.native_handle();
        if (::connect(fd, static_cast<const sockaddr*>(static_cast<const void*>(ep.data())),
                      static_cast<socklen_t>(ep.size())) == 0) {
            last = {};
            break;
        }
        if (errno != EINPROGRESS) {
            last = error_code(errno, boost::system::system_category());
            continue;
        }
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1) {
            auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kAwait);
            if (t.timed_out) break;
            if (ec) {
                last = ec;
                continue;
            }
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        last = so_error ? error_code(so_error, boost::system::system_category()) : error_code{};
        if (!last) break;
    }
    if (t.timed_out) co_return fail(std::string(kTimedOut));
    if (last) co_return fail(Error::os(last.value()));
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return Result<>{};
}

// A tunnel's traffic state, shared by its two directions, whose pumps may run on different
// threads: every call is made under its lock (held for that call only).
class SharedTraffic {
public:
    SharedTraffic(std::string host, std::uint32_t pid, async::Sender<SecurityEvent> events)
        : traffic_(std::move(host), pid, std::move(events)) {}

    template <class F>
    auto with(F f) {
        std::lock_guard lock(mu_);
        return f(traffic_);
    }

private:
    std::mutex mu_;
    TunnelTraffic traffic_;
};

// One direction of a tunnel: bytes read from `from` are framed, written to `to`, and only then
// captured. Each step also says whether the tunnel now waits on the agent (its slot may go to a
// newcomer) or on the upstream (a request is out and its reply not complete yet).
struct PumpDirection {
    TlsSocket& from;
    TlsSocket& to;
    bool from_agent;
    Tunnel& tunnel;

    TunnelTraffic::Step feed(SharedTraffic& traffic, std::string_view fed) const {
        return traffic.with([&](TunnelTraffic& t) {
            auto step = from_agent ? t.from_agent(fed, true) : t.from_upstream(fed, true);
            tunnel.set_waiting(!t.awaiting_reply());
            return step;
        });
    }
    // Writes what `step` forwards of the bytes `fed` to `to`, and captures the step once they are
    // written (a response only after the agent has its bytes); false when the write failed. A
    // write to the agent waits on the agent reading it.
    asio::awaitable<bool> deliver(SharedTraffic& traffic, TunnelTraffic::Step step, std::string_view fed) const {
        const std::string_view out = step.forward_bytes(fed);
        if (!from_agent) tunnel.set_waiting(true);
        if (!out.empty() && !co_await to.write_all(out)) co_return false;
        traffic.with([&](TunnelTraffic& t) {
            if (from_agent) t.captured_request(std::move(step));
            else t.captured_response(std::move(step));
            tunnel.set_waiting(!t.awaiting_reply());
        });
        co_return true;
    }
};

// Paused: the stream stopped flowing (a read came back short); the direction goes on alone.
enum class PumpEnd { Closed, Failed, Paused };

// A flowing stream relayed by two coroutines: the reader (on the tunnel's strand) reads and
// frames piece k+1 while the writer (on a strand of its own) writes piece k and captures it, so
// that decrypting one connection and encrypting the other run at once. kSlots buffers go back
// and forth; pieces are written and captured in the order they were read.
class PipelinedRelay {
public:
    // `io`: the runtime's executor, from which the writer's strand is made.
    PipelinedRelay(const async::Executor& io, PieceBuf first)
        : io_(io), pieces_(io, kSlots + 1), free_(io, kSlots) {
        bufs_[0] = std::move(first);
        for (int i = 0; i < kSlots; ++i) free_.try_send(error_code{}, i);
    }

    asio::awaitable<PumpEnd> run(SharedTraffic& traffic, const PumpDirection& d) {
        co_await (read_pieces(traffic, d) &&
                  asio::co_spawn(asio::make_strand(io_), write_pieces(traffic, d), asio::use_awaitable));
        co_return end_;
    }

private:
    // Pieces in flight (256 KiB per flowing direction): with fewer, a short stall of one side
    // soon stalls the other.
    static constexpr int kSlots = 4;
    struct Piece {
        int slot = -1;  // -1: the reader has ended
        std::size_t size = 0;
        TunnelTraffic::Step step;
    };
    using Pieces = asio::experimental::concurrent_channel<void(error_code, Piece)>;
    using Slots = asio::experimental::concurrent_channel<void(error_code, int)>;

    asio::awaitable<void> read_pieces(SharedTraffic& traffic, PumpDirection d) {
        for (;;) {
            int slot = -1;
            if (!free_.try_receive([&](error_code, int s) { slot = s; })) {
                auto [ec, s] = co_await free_.async_receive(kAwait);
                slot = ec ? -1 : s;
            }
            if (slot < 0 || write_failed_.load()) {
                end_ = PumpEnd::Failed;
                break;
            }
            const std::size_t n = co_await d.from.read_piece(bufs_[slot], nullptr);
            if (write_failed_.load()) {
                end_ = PumpEnd::Failed;
                break;
            }
            if (n == 0) {
                end_ = PumpEnd::Closed;
                break;
            }
            d.tunnel.touch();
            hand_on(Piece{slot, n, d.feed(traffic, std::string_view(bufs_[slot].data(), n))});
            if (n < kPumpPiece) {
                // The stream paused: the direction goes on alone, and these buffers go.
                end_ = PumpEnd::Paused;
                break;
            }
        }
        hand_on(Piece{});
    }

    asio::awaitable<void> write_pieces(SharedTraffic& traffic, PumpDirection d) {
        for (;;) {
            Piece p;
            if (!pieces_.try_receive([&](error_code, Piece got) { p = std::move(got); })) {
                auto [ec, got] = co_await pieces_.async_receive(kAwait);
                if (ec) break;
                p = std::move(got);
            }
            if (p.slot < 0) break;
            if (!write_failed_.load()) {
                const std::string_view fed(bufs_[p.slot].data(), p.size);
                const bool written = co_await d.deliver(traffic, std::move(p.step), fed);
                if (!written) {
                    write_failed_.store(true);
                    // The reader may be waiting for bytes that are no longer wanted: ending the
                    // socket's receiving side in the kernel wakes it (its read then ends) without
                    // touching the socket object the reader's strand is waiting on.
                    ::shutdown(d.from.sock.native_handle(), SHUT_RD);
                }
            }
            free_.try_send(error_code{}, p.slot);  // never full: there are only kSlots buffers
        }
    }

    // Never waits: a piece goes with its buffer, so at most kSlots pieces and the end are queued.
    void hand_on(Piece p) { pieces_.try_send(error_code{}, std::move(p)); }

    async::Executor io_;
    PieceBuf bufs_[kSlots];
    Pieces pieces_;  // read and framed, for the writer, in order
    Slots free_;     // buffers the writer is done with
    std::atomic<bool> write_failed_{false};
    PumpEnd end_ = PumpEnd::Failed;
};

// Relays one direction until its reader ends, then sends close_notify and ends the sending side
// of the other connection. A pump reads, writes and captures by itself on the tunnel's strand
// (idle and small tunnels need no second buffer and no thread hop); once a read fills a whole
// piece, the rest of the stream goes through a pipelined relay.
asio::awaitable<void> pump(Tunnel& t, SharedTraffic& traffic, PumpDirection d) {
    PieceBuf buf;
    PumpEnd end = PumpEnd::Failed;
    for (;;) {
        const std::size_t n = co_await d.from.read_piece(buf, &d.to);
        if (n == 0) {
            end = PumpEnd::Closed;
            break;
        }
        t.touch();
        const std::string_view fed(buf.data(), n);
        TunnelTraffic::Step step = d.feed(traffic, fed);
        const bool written = co_await d.deliver(traffic, std::move(step), fed);
        if (!written) break;
        if (n == kPumpPiece) {
            PipelinedRelay relay(t.io, std::move(buf));
            end = co_await relay.run(traffic, d);
            if (end != PumpEnd::Paused) break;
            buf = PieceBuf();
        }
    }
    if (end == PumpEnd::Closed && d.from_agent) {
        // Whatever is still held (an unfinished head) goes on before the close.
        const TunnelTraffic::Step rest = traffic.with([](TunnelTraffic& tt) { return tt.agent_closed(); });
        if (!rest.forward.empty()) (void)co_await d.to.write_all(rest.forward);
    }
    co_await d.to.half_close();
}

// The leaf, the agent's handshake, the upstream connection and its verified handshake, each
// step under the setup timeout.
asio::awaitable<Result<>> fwd_setup(Tunnel& t, const ConnectRequest& req, Listener& l) {
    const Options& o = l.options;
    auto ctx = l.leaves.get(req.host);
    if (!ctx) co_return fail(std::move(ctx.error()));

    if (!t.agent.attach(ctx->get(), true)) co_return fail(Error(fwd_tls_reason(SSL_ERROR_SSL)).context(std::string(kTlsAccept)));
    t.arm(o.setup_timeout);
    const int agent_e = co_await t.agent.handshake();
    if (agent_e != SSL_ERROR_NONE || t.timed_out)
        co_return fail(
            Error(t.timed_out ? std::string(kTimedOut) : fwd_tls_reason(agent_e)).context(std::string(kTlsAccept)));

    // From here on the daemon works (resolve, connect, the upstream's handshake): the slot is held.
    t.set_waiting(false);
    const std::string host = fwd_strip_brackets(req.host);
    t.arm(o.setup_timeout);
    auto endpoints = co_await fwd_resolve(t, o, host, req.port);
    if (!endpoints) co_return fail(std::move(endpoints.error()).context(std::string(kConnectUpstream)));
    auto connected = co_await fwd_connect(t, *endpoints);
    if (!connected) co_return fail(std::move(connected.error()).context(std::string(kConnectUpstream)));

    if (!fwd_is_ip(host) && !fwd_usable_dns_name(host)) co_return fail(std::string(kBadSni));
    if (!t.upstream.attach(l.client->tls_context(), false))
        co_return fail(Error(fwd_tls_reason(SSL_ERROR_SSL)).context(std::string(kTlsConnect)));
    if (!upstream::name_server(t.upstream.ssl.get(), host)) co_return fail(std::string(kBadSni));
    t.session_key = host + ":" + std::to_string(req.port);
    l.sessions.attach(t.upstream.ssl.get(), &t.session_key);
    t.arm(o.setup_timeout);
    const int upstream_e = co_await t.upstream.handshake();
    if (upstream_e != SSL_ERROR_NONE || t.timed_out)
        co_return fail(
            Error(t.timed_out ? std::string(kTimedOut) : fwd_tls_reason(upstream_e)).context(std::string(kTlsConnect)));
    if (SSL_get_verify_result(t.upstream.ssl.get()) != X509_V_OK)
        co_return fail(Error("certificate not verified").context(std::string(kTlsConnect)));
    t.disarm();
    co_return Result<>{};
}

asio::awaitable<Result<>> handle(std::shared_ptr<Tunnel> t, tcp::endpoint peer, tcp::endpoint local,
                                 std::shared_ptr<Listener> l, listener::Slot& slot, std::optional<std::uint32_t> uid) {
    const Options& o = l->options;
    t->arm(o.setup_timeout);
    auto req = co_await read_connect(*t);
    if (!req) co_return fail(std::move(req.error()));
    (void)slot;  // still waiting on the agent: its reply and its handshake come next
    log::debug(kLogConnect, {{"peer", fwd_peer_text(peer)},
                             {"host", req->host},
                             {"port", std::to_string(req->port)},
                             {"auth_pid", req->auth_pid ? "Some(" + std::to_string(*req->auth_pid) + ")" : "None"}});
    if (!fwd_port_allowed(o, req->port)) co_return fail(std::string(kPortNotAllowed));

    // 39 bytes on a fresh connection go out at once; only a full socket is waited for.
    error_code wec;
    std::size_t wn = t->agent.sock.write_some(asio::buffer(kEstablished), wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
        wn = 0;
        wec = {};
    }
    if (!wec && wn < kEstablished.size()) {
        auto [aec, an] = co_await asio::async_write(t->agent.sock, asio::buffer(kEstablished.substr(wn)), kAwait);
        wec = aec;
        wn += an;
    }
    if (wec || wn != kEstablished.size())
        co_return fail(Error::os(wec ? wec.value() : EPIPE).context(std::string(kWriteReply)));

    // A claimed pid counts only when that process holds the agent's socket or is its owner's
    // ancestor below the first agent or session process. The lookup reads /proc on the proxy's own
    // lookup threads while the handshakes go on; the pumps wait for it. Its answer is posted back
    // to the tunnel's strand (one hop each way, no task of its own).
    auto lookup = [t, strand = t->agent.sock.get_executor(), auth = req->auth_pid, ps = fwd_peer_socket(peer, local),
                   root = o.proc_root, bound = l->claim_bound]() mutable {
        std::uint32_t found = 0;
        std::exception_ptr failed;
        try {
            // A tunnel that gave its slot away while its lookup waited is ending: no walk of
            // /proc for it, so that a flood's churn does not keep the lookups from live tunnels.
            if (!t->given_way.load(std::memory_order_relaxed)) found = attribute_tunnel_pid(auth, ps, root, *bound);
        } catch (...) {
            failed = std::current_exception();
        }
        auto answer = [t = std::move(t), found, failed] {
            t->pid = found;
            t->pid_failed = failed;
            t->pid_known = true;
            t->pid_ready.cancel();
        };
        asio::post(strand, std::move(answer));
    };
    if (!l->lookups.submit(uid ? *uid : kUnknownUidKey, std::move(lookup))) {
        if (std::uint64_t n = 0; l->unattributed.note(n))
            log::warn(kLogLookupsBusy, {{"peer", fwd_peer_text(peer)},
                                        {"unattributed", n},
                                        {"waiting", std::to_string(l->lookups.max_waiting())}});
        t->pid_known = true;  // pid 0
    }
    auto setup = co_await fwd_setup(*t, *req, *l);
    if (!setup) co_return fail(std::move(setup.error()));
    if (!t->pid_known) {
        // The answer cancels the wait; a wait that runs out leaves the lookup's late answer unread.
        t->pid_ready.expires_after(o.owner_lookup_wait);
        (void)co_await t->pid_ready.async_wait(kAwait);
        if (!t->pid_known) {
            if (std::uint64_t n = 0; l->lookups_late.note(n))
                log::warn(kLogLookupLate, {{"peer", fwd_peer_text(peer)},
                                           {"unattributed", n},
                                           {"wait_ms", std::to_string(o.owner_lookup_wait.count())}});
            t->pid_known = true;
            t->pid_late = true;
        }
    }
    if (t->pid_failed && !t->pid_late) std::rethrow_exception(t->pid_failed);
    const std::uint32_t pid = t->pid_late ? 0 : t->pid;

    SharedTraffic traffic(req->host, pid, l->events);
    // Established: idle between exchanges, it waits on the agent.
    t->set_waiting(true);
    t->watch_idle(o.idle_timeout);
    const PumpDirection requests{t->agent, t->upstream, true, *t};
    const PumpDirection responses{t->upstream, t->agent, false, *t};
    co_await (pump(*t, traffic, requests) && pump(*t, traffic, responses));
    if (t->timed_out) co_return fail(std::string(kIdleClosed));
    co_return Result<>{};
}

async::Task<void> serve_tunnel(std::shared_ptr<Tunnel> t, listener::Slot slot, std::shared_ptr<Listener> l,
                               std::optional<std::uint32_t> uid) {
    t->waiting = slot.waiting_flag();
    error_code ec;
    const tcp::endpoint peer = t->agent.sock.remote_endpoint(ec);
    const tcp::endpoint local = t->agent.sock.local_endpoint(ec);
    t->agent.sock.set_option(tcp::no_delay(true), ec);  // streamed replies go on piece by piece
    auto r = co_await handle(t, peer, local, l, slot, uid);
    slot.release();
    t->disarm();
    if (!r) log::debug(kLogConnectionError, {{"peer", fwd_peer_text(peer)}, {"err", r.error()}});
}

bool fwd_transient_accept_error(const error_code& ec) {
    const int v = ec.value();
    return ec.category() == boost::system::system_category() &&
           (v == ECONNABORTED || v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EPROTO || v == EPERM);
}

async::Task<Result<>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Listener> l) {
    auto ex = acceptor->get_executor();
    error_code pec;
    const tcp protocol = acceptor->local_endpoint(pec).protocol();
    struct Listening {
        proxy::ProxyStats* stats;
        explicit Listening(proxy::ProxyStats* s) : stats(s) {
            if (stats) stats->enabled.store(true);
        }
        ~Listening() {
            if (stats) stats->enabled.store(false);
        }
    } listening{l->options.stats.get()};
    for (;;) {
        while (!l->slots->room_to_accept()) {
            asio::steady_timer wait(ex, listener::kRoomWait);
            co_await wait.async_wait(kAwait);
            if (!acceptor->is_open()) break;  // the accept below ends the loop
        }
        auto [ec, sock] = co_await cloexec::accept(*acceptor, protocol, asio::make_strand(ex));
        if (ec) {
            // Running out of descriptors, or one connection that went away while queued, is not
            // the listener's end: pause a moment and go on.
            if (fwd_transient_accept_error(ec)) {
                const int v = ec.value();
                if (std::uint64_t n = 0; (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM) && l->accept_failures.note(n))
                    log::warn(kLogAcceptFailed, {{"err", ec.message()}, {"failed", n}, {"pause_ms", listener::kAcceptPause.count()}});
                asio::steady_timer pause(ex, listener::kAcceptPause);
                co_await pause.async_wait(kAwait);
                continue;
            }
            co_return fail(Error::os(ec.value()));
        }
        if (l->options.stats) l->options.stats->connections_total.fetch_add(1);
        // The agent's uid from the kernel's socket table, so that no other user can take every slot.
        const auto uid = sock_diag::loopback_peer_uid(sock.native_handle());
        auto strand = sock.get_executor();
        auto t = std::make_shared<Tunnel>(std::move(sock), l->io);
        t->opened = l->slots->opened();
        auto admitted = l->slots->admit(uid, [weak = std::weak_ptr<Tunnel>(t)] { Tunnel::cut(weak); });
        if (admitted.warn)
            log::warn(kLogTunnelLimit, {{"limit", std::to_string(l->options.max_tunnels)},
                                        {"evicted", std::to_string(l->slots->evicted())}});
        if (!admitted.slot) {
            error_code ignored;
            t->agent.sock.close(ignored);
            continue;
        }
        async::spawn(strand, serve_tunnel(std::move(t), std::move(admitted.slot), l, uid), "forward_proxy_tunnel");
    }
}

struct Bound {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Listener> listener;
};

Result<Bound> fwd_bind(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca,
                       async::Sender<SecurityEvent> events, Options o) {
    // OpenSSL 3 loads its default provider by itself before the first context is made.
    const std::string addr = o.listen_addr.empty() ? std::string(kListenAddress) : o.listen_addr;
    const std::string context = std::string(kBindContext) + addr;
    auto endpoint = fwd_loopback_endpoint(addr);
    if (!endpoint) return fail(std::move(endpoint.error()).context(context));
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    error_code ec;
    cloexec::open(*acceptor, endpoint->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::os(ec.value()).context(context));
    log::info(kLogListening, {{"addr", addr}});

    auto client = upstream::Client::create(ex);
    if (!client) return fail(std::move(client.error()).context(context));
    auto l = std::make_shared<Listener>(std::move(ca), std::move(events), std::move(*client), ex, std::move(o));
    l->options.listen_addr = addr;
    return Bound{std::move(acceptor), std::move(l)};
}

}  // namespace

Options Options::from_environment() {
    Options o;
    o.listen_addr = config::vendor::gateway_addr();
    o.extra_ports = config::vendor::proxy_extra_ports();
    o.loopback_hosts = config::vendor::proxy_loopback_hosts();
    o.proc_root = paths::sys("/proc").string();
    return o;
}

async::Task<Result<>> run(std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
                          Options options) {
    auto ex = co_await asio::this_coro::executor;
    auto bound = fwd_bind(ex, std::move(ca), std::move(events), std::move(options));
    if (!bound) co_return fail(std::move(bound.error()));
    co_return co_await accept_loop(bound->acceptor, bound->listener);
}

namespace {

async::Task<void> fwd_run_and_report(Bound b) {
    auto r = co_await accept_loop(b.acceptor, b.listener);
    if (!r) log::error(kLogExited, {{"err", r.error()}});
}

async::Task<void> fwd_spawned(std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
                              std::shared_ptr<proxy::ProxyStats> stats, std::function<bool(std::uint32_t)> in_session) {
    Options options = Options::from_environment();
    options.max_tunnels = listener::daemon_cap("forward proxy", options.max_tunnels);
    options.stats = std::move(stats);
    options.in_session = std::move(in_session);
    auto r = co_await run(std::move(ca), std::move(events), std::move(options));
    if (!r) log::error(kLogExited, {{"err", r.error()}});
}

}  // namespace

void spawn(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca, async::Sender<SecurityEvent> events,
           std::shared_ptr<proxy::ProxyStats> stats, std::function<bool(std::uint32_t)> in_session) {
    async::spawn(ex, fwd_spawned(std::move(ca), std::move(events), std::move(stats), std::move(in_session)),
                 "forward_proxy");
}

Result<std::uint16_t> serve(const async::Executor& ex, std::shared_ptr<const identity::SpiffeCa> ca,
                            async::Sender<SecurityEvent> events, Options options) {
    auto bound = fwd_bind(ex, std::move(ca), std::move(events), std::move(options));
    if (!bound) return fail(std::move(bound.error()));
    error_code ec;
    const std::uint16_t port = bound->acceptor->local_endpoint(ec).port();
    async::spawn(ex, fwd_run_and_report(std::move(*bound)), "forward_proxy");
    return port;
}

}  // namespace hv::forward_proxy
