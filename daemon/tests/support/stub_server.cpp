#include "support/stub_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/temp.hpp"

namespace hv::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::size_t kHeaderLimit = 64 * 1024;

// The header fields of a request's header block (request line first), as sent.
Headers header_lines(std::string_view block) {
    Headers out;
    bool first = true;
    while (!block.empty()) {
        const size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        if (first) {
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return out;
}

// ---- the authority -----------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void ssl_fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

Pkey new_key() {
    Pkey k(EVP_EC_gen("P-256"));
    if (!k) ssl_fail("key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) ssl_fail("extension");
    X509_EXTENSION_free(ext);
}

Cert new_cert(const char* cn, EVP_PKEY* key, long serial) {
    Cert c(X509_new());
    if (!c) ssl_fail("certificate");
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 2L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_pubkey(c.get(), key);
    return c;
}

std::string pem_of(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

struct TestCa::Impl {
    Pkey key;
    Cert cert;
    std::string pem;
    TempDir dir{"hv-test-ca"};
    std::filesystem::path file;
    mutable std::mutex mu;
    mutable long next_serial = 2;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_cert("Halvorin test CA", impl_->key.get(), 1);
    X509* c = impl_->cert.get();
    X509_set_issuer_name(c, X509_get_subject_name(c));
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    add_ext(c, c, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) ssl_fail("signing the authority");
    impl_->pem = pem_of(c);
    impl_->file = impl_->dir.write("ca.pem", impl_->pem);
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }
const std::filesystem::path& TestCa::cert_file() const { return impl_->file; }

TestCa::Leaf TestCa::issue_leaf(const std::vector<std::string>& extra_names) const {
    Pkey key = new_key();
    long serial;
    {
        std::lock_guard l(impl_->mu);
        serial = impl_->next_serial++;
    }
    Cert leaf = new_cert("localhost", key.get(), serial);
    X509* ca = impl_->cert.get();
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca));
    add_ext(leaf.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(leaf.get(), ca, NID_ext_key_usage, "serverAuth");
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& n : extra_names) san += ",DNS:" + n;
    add_ext(leaf.get(), ca, NID_subject_alt_name, san.c_str());
    add_ext(leaf.get(), ca, NID_subject_key_identifier, "hash");
    add_ext(leaf.get(), ca, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(leaf.get(), impl_->key.get(), EVP_sha256()) == 0) ssl_fail("signing a leaf");
    return {pem_of(leaf.get()), pem_of(key.get())};
}

std::optional<std::string> StubRequest::header(std::string_view name) const { return header_value(headers, name); }

// ---- the server --------------------------------------------------------------------------------

struct StubServer::Impl {
    Options options;
    // Reset by stop(): that destroys the connection tasks and closes their sockets.
    std::optional<asio::io_context> io{std::in_place};
    std::optional<ssl::context> tls;
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0, port_v6 = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::pair<std::string, std::string>, StubReply> canned;
    Handler handler;
    std::vector<StubRequest> recorded;
    std::size_t connections = 0;
    std::size_t resumed = 0;
    std::size_t unanswered = 0, peak_unanswered = 0;
    bool stopped = false;

    // Counts one request from its arrival until its reply starts (or its connection ends).
    struct Unanswered {
        Impl* impl;
        bool open = true;
        explicit Unanswered(Impl* i) : impl(i) {
            std::lock_guard l(impl->mu);
            impl->peak_unanswered = std::max(impl->peak_unanswered, ++impl->unanswered);
        }
        Unanswered(const Unanswered&) = delete;
        Unanswered& operator=(const Unanswered&) = delete;
        void done() {
            if (!open) return;
            open = false;
            std::lock_guard l(impl->mu);
            --impl->unanswered;
        }
        ~Unanswered() { done(); }
    };

    StubReply reply_for(const StubRequest& req) {
        Handler h;
        {
            std::lock_guard l(mu);
            if (auto it = canned.find({req.method, req.target}); it != canned.end()) return it->second;
            const std::string path = req.target.substr(0, req.target.find('?'));
            if (auto it = canned.find({req.method, path}); it != canned.end()) return it->second;
            h = handler;
        }
        StubReply r;
        r.status = 404;
        if (!h) return r;
        // A throwing handler must not end the stub's thread: the client sees a 500.
        try {
            return h(req);
        } catch (const std::exception& e) {
            r.status = 500;
            r.body = e.what();
        } catch (...) {
            r.status = 500;
        }
        return r;
    }

    void record(StubRequest req) {
        std::lock_guard l(mu);
        recorded.push_back(std::move(req));
        cv.notify_all();
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            {
                std::lock_guard l(mu);
                ++connections;
            }
            beast::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            if (tls) {
                asio::co_spawn(*io, serve_tls(std::move(sock)), asio::detached);
            } else {
                asio::co_spawn(*io, serve_plain(std::move(sock)), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket sock) {
        co_await serve(sock);
        beast::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    asio::awaitable<void> serve_tls(tcp::socket sock) {
        ssl::stream<tcp::socket> stream(std::move(sock), *tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (!ec && SSL_session_reused(stream.native_handle()) == 1) {
            std::lock_guard l(mu);
            ++resumed;
        }
        if (!ec) co_await serve(stream);
        beast::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
    }

    template <class Stream>
    static asio::awaitable<bool> write(Stream& s, std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Serves requests on one connection until it closes or a reply ends it.
    template <class Stream>
    asio::awaitable<void> serve(Stream& s) {
        beast::flat_buffer buffer;
        for (;;) {
            // The header block is read whole first, so the headers are recorded in the order they
            // came (the parser groups repeated names).
            auto data = [&] {
                auto d = buffer.data();
                return std::string_view(static_cast<const char*>(d.data()), d.size());
            };
            while (data().find("\r\n\r\n") == std::string_view::npos) {
                if (buffer.size() > kHeaderLimit) co_return;
                auto [rec, rn] = co_await s.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                buffer.commit(rn);
            }
            Headers wire_headers = header_lines(data().substr(0, data().find("\r\n\r\n")));
            std::string wire_head(data().substr(0, data().find("\r\n\r\n") + 4));

            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit + 4);
            parser.body_limit(options.max_body);
            auto [ec, n] = co_await http::async_read_header(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // An announced length past the limit is refused before any of the body is read.
            if (ec == http::error::body_limit) co_await write(s, kTooLarge);
            if (ec) co_return;
            const auto& head = parser.get();
            if (auto e = head.find(http::field::expect); e != head.end() && same_header_name(e->value(), "100-continue")) {
                if (!co_await write(s, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
            }
            if (!parser.is_done()) {
                auto [bec, bn] = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
                if (bec == http::error::body_limit) co_await write(s, kTooLarge);
                if (bec) co_return;
            }
            auto msg = parser.release();
            StubRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            req.headers = std::move(wire_headers);
            req.head = std::move(wire_head);
            req.body = std::move(msg.body());
            const bool keep_alive = msg.keep_alive();
            const bool head_only = req.method == "HEAD";
            StubReply reply = reply_for(req);
            record(std::move(req));
            Unanswered waiting(this);

            if (reply.never) {
                // Hold the connection until the client goes (or the stub stops).
                char b[512];
                for (;;) {
                    auto [rec, rn] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
                    if (rec) co_return;
                }
            }
            co_await sleep(reply.delay);
            waiting.done();
            if (!co_await send(s, reply, head_only)) co_return;
            if (reply.truncate_at || reply.close || !keep_alive) co_return;
        }
    }

    // Writes one reply; false when the connection must end (a write failed or the body was cut).
    template <class Stream>
    asio::awaitable<bool> send(Stream& s, const StubReply& r, bool head_only) {
        const bool chunked = !r.chunks.empty();
        bool framed = false;
        for (const auto& [k, v] : r.headers)
            if (same_header_name(k, "content-length") || same_header_name(k, "transfer-encoding")) framed = true;
        std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
        for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
        // 1xx, 204 and 304 replies carry no body and no framing.
        const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
        if (!framed && !bodiless) {
            if (chunked) text += "Transfer-Encoding: chunked\r\n";
            else text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        }
        if (r.close) text += "Connection: close\r\n";
        text += "\r\n";
        if (!co_await write(s, text)) co_return false;
        if (head_only || bodiless) co_return true;

        // The body as it goes on the wire, piece by piece.
        std::vector<std::string> pieces;
        if (chunked) {
            for (const auto& c : r.chunks) {
                if (c.empty()) continue;  // an empty chunk would end the body
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", c.size());
                pieces.push_back(size + c + "\r\n");
            }
            pieces.push_back("0\r\n\r\n");
        } else {
            pieces.push_back(r.body);
        }
        std::size_t budget = r.truncate_at.value_or(SIZE_MAX);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && chunked) co_await sleep(r.chunk_delay);
            std::string_view p = pieces[i];
            if (p.size() > budget) p = p.substr(0, budget);
            budget -= p.size();
            if (!p.empty() && !co_await write(s, p)) co_return false;
            if (budget == 0 && r.truncate_at) co_return false;
        }
        co_return !r.truncate_at;
    }

    void listen(const asio::ip::address& addr, std::uint16_t want, std::uint16_t& got) {
        tcp::acceptor a(*io);
        beast::error_code ec;
        tcp::endpoint ep(addr, want);
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && addr.is_v6()) a.set_option(asio::ip::v6_only(true), ec);
        if (!ec) a.bind(ep, ec);
        if (ec && want != 0) {
            // The port is taken on this address: any other one.
            a.close(ec);
            return listen(addr, 0, got);
        }
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return;
        got = a.local_endpoint().port();
        acceptors.push_back(std::move(a));
    }
};

StubServer::StubServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        if (!impl_->options.ca) impl_->options.ca = std::make_shared<TestCa>();
        const auto leaf = impl_->options.ca->issue_leaf(impl_->options.names);
        auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ctx.use_certificate_chain(asio::buffer(leaf.cert_pem));
        ctx.use_private_key(asio::buffer(leaf.key_pem), ssl::context::pem);
    }
    impl_->listen(asio::ip::make_address("127.0.0.1"), 0, impl_->port);
    if (impl_->port == 0) throw std::runtime_error("stub server: cannot listen on 127.0.0.1");
    if (impl_->options.ipv6) impl_->listen(asio::ip::make_address("::1"), impl_->port, impl_->port_v6);
    for (auto& a : impl_->acceptors) asio::co_spawn(*impl_->io, impl_->accept_loop(a), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

StubServer::~StubServer() { stop(); }

void StubServer::stop() {
    {
        std::lock_guard l(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
        impl_->cv.notify_all();
    }
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->acceptors.clear();
    impl_->io.reset();
}

void StubServer::on(std::string method, std::string path, StubReply reply) {
    std::lock_guard l(impl_->mu);
    impl_->canned[{std::move(method), std::move(path)}] = std::move(reply);
}

void StubServer::handle(Handler handler) {
    std::lock_guard l(impl_->mu);
    impl_->handler = std::move(handler);
}

std::uint16_t StubServer::port() const { return impl_->port; }
std::uint16_t StubServer::port_v6() const { return impl_->port_v6; }

std::string StubServer::url(std::string_view path, std::string_view host) const {
    std::string u = impl_->tls ? "https://" : "http://";
    const bool v6 = host.find(':') != std::string_view::npos;
    if (v6) u += "[";
    u += host;
    if (v6) u += "]";
    u += ":" + std::to_string(v6 ? impl_->port_v6 : impl_->port);
    u += path;
    return u;
}

const std::shared_ptr<TestCa>& StubServer::ca() const { return impl_->options.ca; }

std::vector<StubRequest> StubServer::requests() const {
    std::lock_guard l(impl_->mu);
    return impl_->recorded;
}

std::size_t StubServer::request_count() const {
    std::lock_guard l(impl_->mu);
    return impl_->recorded.size();
}

bool StubServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->mu);
    return impl_->cv.wait_for(l, timeout, [&] { return impl_->recorded.size() >= n || impl_->stopped; }) &&
           impl_->recorded.size() >= n;
}

void StubServer::clear_requests() {
    std::lock_guard l(impl_->mu);
    impl_->recorded.clear();
}

std::size_t StubServer::connections() const {
    std::lock_guard l(impl_->mu);
    return impl_->connections;
}

std::size_t StubServer::resumed_handshakes() const {
    std::lock_guard l(impl_->mu);
    return impl_->resumed;
}

std::size_t StubServer::peak_unanswered() const {
    std::lock_guard l(impl_->mu);
    return impl_->peak_unanswered;
}

}  // namespace hv::test
