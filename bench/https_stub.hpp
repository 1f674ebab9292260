#pragma once
// Pieces shared by the streaming benchmarks (gateway, forward proxy): a self-signed P-256
// certificate for 127.0.0.1 (and further names), trusted by clients through SSL_CERT_FILE, and a
// loopback HTTPS stub on a thread of its own that answers each kept-alive request with a fixed
// reply by target.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace hv::bench {

namespace stub_asio = boost::asio;
namespace stub_ssl = stub_asio::ssl;
namespace stub_http = boost::beast::http;
using stub_tcp = stub_asio::ip::tcp;

struct Pem {
    std::string cert, key;
};

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

inline void add_ext(X509* c, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
}

// `san`: the subject alternative names, OpenSSL's text form.
inline Pem make_cert(const std::string& san = "IP:127.0.0.1") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key);
    add_ext(c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_ext(c, NID_ext_key_usage, "serverAuth");
    add_ext(c, NID_subject_alt_name, san.c_str());
    X509_sign(c, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, c);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    Pem out{bio_text(cb), bio_text(kb)};
    X509_free(c);
    EVP_PKEY_free(key);
    return out;
}

struct StubReply {
    std::string content_type;
    std::string body;
};

class Stub {
public:
    // `replies` by request target; other targets get `fallback`.
    Stub(const Pem& pem, std::map<std::string, StubReply> replies, StubReply fallback)
        : replies_(std::move(replies)), fallback_(std::move(fallback)), tls_(stub_ssl::context::tls_server), acceptor_(io_) {
        tls_.use_certificate_chain(stub_asio::buffer(pem.cert));
        tls_.use_private_key(stub_asio::buffer(pem.key), stub_ssl::context::pem);
        stub_tcp::endpoint ep(stub_asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        stub_asio::co_spawn(io_, accept(), stub_asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Stub() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Runs the stub's thread on `cpus` only.
    void pin(const cpu_set_t& cpus) { ::pthread_setaffinity_np(thread_.native_handle(), sizeof cpus, &cpus); }

private:
    stub_asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(stub_asio::as_tuple(stub_asio::use_awaitable));
            if (ec) co_return;
            sock.set_option(stub_tcp::no_delay(true));
            stub_asio::co_spawn(io_, serve(std::move(sock)), stub_asio::detached);
        }
    }
    stub_asio::awaitable<void> serve(stub_tcp::socket sock) {
        stub_ssl::stream<stub_tcp::socket> s(std::move(sock), tls_);
        auto [hec] = co_await s.async_handshake(stub_ssl::stream_base::server, stub_asio::as_tuple(stub_asio::use_awaitable));
        if (hec) co_return;
        boost::beast::flat_buffer buf;
        for (;;) {
            stub_http::request<stub_http::string_body> req;
            auto [rec, rn] = co_await stub_http::async_read(s, buf, req, stub_asio::as_tuple(stub_asio::use_awaitable));
            if (rec) co_return;
            const auto it = replies_.find(std::string(req.target()));
            const StubReply& reply = it == replies_.end() ? fallback_ : it->second;
            // The body is sent from the stored reply, not copied per request.
            stub_http::response<stub_http::empty_body> res{stub_http::status::ok, 11};
            res.set(stub_http::field::content_type, reply.content_type);
            res.content_length(reply.body.size());
            res.keep_alive(true);
            stub_http::response_serializer<stub_http::empty_body> sr(res);
            auto [hwec, hwn] = co_await stub_http::async_write_header(s, sr, stub_asio::as_tuple(stub_asio::use_awaitable));
            if (hwec) co_return;
            auto [wec, wn] = co_await stub_asio::async_write(s, stub_asio::buffer(reply.body),
                                                             stub_asio::as_tuple(stub_asio::use_awaitable));
            if (wec) co_return;
        }
    }

    std::map<std::string, StubReply> replies_;
    StubReply fallback_;
    stub_asio::io_context io_;
    stub_ssl::context tls_;
    stub_tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace hv::bench
