#include "identity/ca.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "identity/support.hpp"

using namespace hv;
using namespace hv::identity;
namespace fs = std::filesystem;

namespace {

// Points every path the CA may pick (root's fixed path, the configuration directory) into a
// temporary tree and restores the environment afterwards.
class CaTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_umask_ = ::umask(022);
        save("HALVORIN_TEST_ROOT");
        save("XDG_CONFIG_HOME");
        save("HOME");
        ::setenv("HALVORIN_TEST_ROOT", (tmp_.path() / "root").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "xdg").c_str(), 1);
        fs::create_directories(tmp_.path() / "root");
    }
    void TearDown() override {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        ::umask(saved_umask_);
    }
    void save(const std::string& k) {
        const char* v = std::getenv(k.c_str());
        saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    CaLocation shared_tmp() const { return {tmp_.path() / "tmp" / "halvorin" / "spiffe-ca", true}; }

    test::TempDir tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    mode_t saved_umask_ = 022;
};

X509Ptr parse_cert(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(x);
}

PkeyPtr parse_key(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return PkeyPtr(k);
}

std::vector<std::string> pem_blocks(const std::string& text) {
    std::vector<std::string> out;
    const std::string end = "-----END CERTIFICATE-----\n";
    size_t pos = 0;
    while (true) {
        size_t b = text.find("-----BEGIN CERTIFICATE-----\n", pos);
        if (b == std::string::npos) break;
        size_t e = text.find(end, b);
        if (e == std::string::npos) break;
        out.push_back(text.substr(b, e + end.size() - b));
        pos = e + end.size();
    }
    return out;
}

std::string raw_pub(X509* x) {
    unsigned char* buf = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(X509_get0_pubkey(x), &buf);
    std::string s(reinterpret_cast<char*>(buf), n);
    OPENSSL_free(buf);
    return s;
}

std::string serial_hex(X509* x) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* h = BN_bn2hex(bn);
    std::string s(h);
    OPENSSL_free(h);
    BN_free(bn);
    return s;
}

// The serial the key must give: SHA-256 of the raw point, first 20 bytes, top bit cleared.
std::string expected_serial_hex(X509* x) {
    auto d = digest::sha256(raw_pub(x));
    d[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(d.data(), 20, nullptr);
    char* h = BN_bn2hex(bn);
    std::string s(h);
    OPENSSL_free(h);
    BN_free(bn);
    return s;
}

std::string cn_of(X509* x) {
    char buf[512] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

bool ext_critical(X509* x, int nid) {
    int i = X509_get_ext_by_NID(x, nid, -1);
    return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

// Verifies `leaf` against a store holding only `ca`, as a TLS client checks a server for `host`.
int verify_leaf(X509* leaf, X509* ca, const std::string& host, bool ip) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    int ok = X509_verify_cert(ctx);
    int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

// A one-connection TLS server on 127.0.0.1 presenting a leaf chain.
class TlsServer {
public:
    explicit TlsServer(const LeafCert& leaf) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* bio = BIO_new_mem_buf(leaf.chain_pem.data(), static_cast<int>(leaf.chain_pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        PkeyPtr key = parse_key(leaf.key_pem);
        ready_ = cert && ca && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                 SSL_CTX_add1_chain_cert(ctx_, ca) == 1 && SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1 &&
                 SSL_CTX_check_private_key(ctx_) == 1;
        X509_free(cert);
        X509_free(ca);

        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ready_ = ready_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        port_ = ntohs(sa.sin_port);
        if (ready_) thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    bool handshake_done() {
        if (thread_.joinable()) thread_.join();
        return handshake_ok_;
    }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        handshake_ok_ = SSL_accept(ssl) == 1;
        if (handshake_ok_) {
            char buf[256];
            while (SSL_read(ssl, buf, sizeof buf) > 0) {
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
    std::atomic<bool> handshake_ok_{false};
    std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------- files and start-up

TEST_F(CaTest, FirstStartWritesKeyAndCertificateWithTheirModes) {
    log::Capture cap(true);
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca) << ca.error().to_string();
    const fs::path dir = ca_dir();
    EXPECT_TRUE(dir.string().starts_with(tmp_.path().string())) << dir;
    EXPECT_EQ(test::mode_of(dir), 0755u);
    EXPECT_EQ(test::mode_of(dir / "spiffe-ca.pem"), 0644u);
    EXPECT_EQ(test::mode_of(dir / "spiffe-ca.key"), 0600u);
    EXPECT_EQ(test::mode_of(dir.parent_path()) & 0011u, 0011u);
    EXPECT_EQ(ca_cert_path(), dir / "spiffe-ca.pem");

    EXPECT_EQ(test::read_file(dir / "spiffe-ca.pem"), ca->ca_cert_pem());
    const std::string key = test::read_file(dir / "spiffe-ca.key");
    EXPECT_EQ(key, ca->ca_key_pem());
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key;
    EXPECT_EQ(pem_blocks(ca->ca_cert_pem()).size(), 1u);
    EXPECT_EQ(ca->ca_cert_pem().find('\r'), std::string::npos);

    auto recs = cap.find("Generated new SPIFFE CA at " + (dir / "spiffe-ca.pem").string());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Info);
}

TEST_F(CaTest, RootDaemonUsesTheFixedDataDirectory) {
    if (!paths::running_as_root()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(ca_dir(), tmp_.path() / "root/var/lib/halvorin/spiffe-ca");
}

TEST_F(CaTest, CertificateProfileAsOpensslShowsIt) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca) << ca.error().to_string();
    const std::string pem = (ca_dir() / "spiffe-ca.pem").string();
    auto r = test::run_command("openssl x509 -noout -text -in '" + pem + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string& t = r.output;
    for (const char* want : {
             "Version: 3 (0x2)",
             "Signature Algorithm: ecdsa-with-SHA256",
             "Issuer: CN = Halvorin SPIFFE CA, O = Halvorin Security\n",
             "Subject: CN = Halvorin SPIFFE CA, O = Halvorin Security\n",
             "Not Before: Jan  1 00:00:00 1975 GMT",
             "Not After : Jan  1 00:00:00 4096 GMT",
             "NIST CURVE: P-256",
             "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n",
             "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
             "X509v3 Subject Key Identifier: \n",
         })
        EXPECT_NE(t.find(want), std::string::npos) << "missing: " << want << "\n" << t;
    for (const char* absent : {"Authority Key Identifier", "Subject Alternative Name", "Extended Key Usage",
                               "pathlen"})
        EXPECT_EQ(t.find(absent), std::string::npos) << "unexpected: " << absent;

    // The encoded forms: UTF8String names, UTCTime before 2050 and GeneralizedTime after.
    auto a = test::run_command("openssl asn1parse -in '" + pem + "'");
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("UTCTIME           :750101000000Z"), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("UTF8STRING        :Halvorin SPIFFE CA"), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("UTF8STRING        :Halvorin Security"), std::string::npos) << a.output;

    X509* x = ca->ca_cert();
    EXPECT_EQ(serial_hex(x), expected_serial_hex(x));
    EXPECT_EQ(X509_get_ext_count(x), 3);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    ASSERT_NE(ski, nullptr);
    auto d = digest::sha256(raw_pub(x));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
              std::string(reinterpret_cast<const char*>(d.data()), 20));
    EXPECT_FALSE(ext_critical(x, NID_subject_key_identifier));
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
}

TEST_F(CaTest, RestartLoadsTheSameKeyAndRewritesTheCertificate) {
    auto first = SpiffeCa::load_or_generate();
    ASSERT_TRUE(first) << first.error().to_string();
    const fs::path dir = ca_dir();
    const std::string key_before = test::read_file(dir / "spiffe-ca.key");
    const std::string serial_before = serial_hex(first->ca_cert());
    // A rewrite must truncate: leave a longer file behind.
    test::write_file(dir / "spiffe-ca.pem", first->ca_cert_pem() + std::string(4096, 'x'));
    ::chmod((dir / "spiffe-ca.pem").c_str(), 0600);

    log::Capture cap(true);
    auto second = SpiffeCa::load_or_generate();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(cap.contains("Loaded SPIFFE CA key from disk"));
    EXPECT_EQ(test::read_file(dir / "spiffe-ca.key"), key_before);
    EXPECT_EQ(second->ca_key_pem(), key_before);
    EXPECT_EQ(test::read_file(dir / "spiffe-ca.pem"), second->ca_cert_pem());
    EXPECT_EQ(test::mode_of(dir / "spiffe-ca.pem"), 0644u);
    EXPECT_EQ(serial_hex(second->ca_cert()), serial_before);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(second->ca_cert()), X509_get_subject_name(first->ca_cert())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(second->ca_cert()), X509_get0_notAfter(first->ca_cert())), 0);
    EXPECT_EQ(EVP_PKEY_eq(second->ca_key(), first->ca_key()), 1);
}

TEST_F(CaTest, KeyFileReadableByOthersIsNarrowedOnLoad) {
    ASSERT_TRUE(SpiffeCa::load_or_generate());
    const fs::path key = ca_dir() / "spiffe-ca.key";
    ::chmod(key.c_str(), 0644);
    ASSERT_TRUE(SpiffeCa::load_or_generate());
    EXPECT_EQ(test::mode_of(key), 0600u);
}

TEST_F(CaTest, MissingCertificateMakesANewKey) {
    auto first = SpiffeCa::load_or_generate();
    ASSERT_TRUE(first);
    const fs::path dir = ca_dir();
    const std::string key_before = test::read_file(dir / "spiffe-ca.key");
    fs::remove(dir / "spiffe-ca.pem");
    log::Capture cap(true);
    auto second = SpiffeCa::load_or_generate();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(cap.contains("Loaded SPIFFE CA key from disk"));
    EXPECT_NE(test::read_file(dir / "spiffe-ca.key"), key_before);
    EXPECT_EQ(test::read_file(dir / "spiffe-ca.key"), second->ca_key_pem());
    EXPECT_EQ(test::mode_of(dir / "spiffe-ca.key"), 0600u);
}

// The files of `dir` whose names start with `stem` + ".bad-", with their contents.
static std::map<std::string, std::string> set_aside_files(const fs::path& dir, const std::string& stem) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(stem + ".bad-")) out[e.path().filename().string()] = test::read_file(e.path());
    return out;
}

// A pair that can never serve again (a key cut short or empty, a foreign key, a half missing) is
// set aside as "<file>.bad-<time>" and a new authority made, with one WARN that says why; the
// next start loads the new pair.
TEST_F(CaTest, UnusablePairIsSetAsideAndANewCaGenerated) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;
        const char* why;  // in the WARN's err
        bool key_set_aside, cert_set_aside;
    } cases[] = {
        {"garbage key", [](const fs::path& d) { test::write_file(d / "spiffe-ca.key", "this is not a key\n"); },
         "parse SPIFFE CA key", true, true},
        {"empty key", [](const fs::path& d) { test::write_file(d / "spiffe-ca.key", ""); }, "parse SPIFFE CA key", true,
         true},
        {"traditional EC block",
         [](const fs::path& d) {
             test::write_file(d / "spiffe-ca.key",
                              "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBYr\n-----END EC PRIVATE KEY-----\n");
         },
         "parse SPIFFE CA key", true, true},
        {"Ed25519 key",
         [](const fs::path& d) {
             EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
             BIO* bio = BIO_new(BIO_s_mem());
             PEM_write_bio_PrivateKey(bio, ed, nullptr, nullptr, 0, nullptr, nullptr);
             char* data = nullptr;
             long n = BIO_get_mem_data(bio, &data);
             test::write_file(d / "spiffe-ca.key", std::string(data, static_cast<size_t>(n)));
             BIO_free(bio);
             EVP_PKEY_free(ed);
         },
         "parse SPIFFE CA key", true, true},
        {"key missing", [](const fs::path& d) { fs::remove(d / "spiffe-ca.key"); }, "the key file is missing", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SpiffeCa::load_or_generate());
        const fs::path dir = ca_dir();
        for (const auto& stem : {"spiffe-ca.key", "spiffe-ca.pem"})
            for (const auto& [name, text] : set_aside_files(dir, stem)) fs::remove(dir / name);
        const std::string cert_before = test::read_file(dir / "spiffe-ca.pem");
        c.spoil(dir);
        const bool had_key = fs::exists(dir / "spiffe-ca.key");
        const std::string key_before = had_key ? test::read_file(dir / "spiffe-ca.key") : "";
        log::Capture cap(true);
        auto r = SpiffeCa::load_or_generate();
        ASSERT_TRUE(r) << r.error().to_string();
        const auto warned = cap.find(kSetAsideMsg);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_NE(warned[0].field("err")->find(c.why), std::string::npos) << *warned[0].field("err");
        EXPECT_NE(test::read_file(dir / "spiffe-ca.key"), key_before);
        EXPECT_EQ(test::read_file(dir / "spiffe-ca.key"), r->ca_key_pem());
        EXPECT_EQ(test::read_file(dir / "spiffe-ca.pem"), r->ca_cert_pem());
        EXPECT_EQ(test::mode_of(dir / "spiffe-ca.key"), 0600u);
        const auto keys = set_aside_files(dir, "spiffe-ca.key");
        const auto certs = set_aside_files(dir, "spiffe-ca.pem");
        EXPECT_EQ(keys.size(), c.key_set_aside ? 1u : 0u);
        if (c.key_set_aside && !keys.empty()) EXPECT_EQ(keys.begin()->second, key_before);
        ASSERT_EQ(certs.size(), c.cert_set_aside ? 1u : 0u);
        if (!certs.empty()) EXPECT_EQ(certs.begin()->second, cert_before);
        // The next start takes the new pair as it is.
        log::Capture next(true);
        auto again = SpiffeCa::load_or_generate();
        ASSERT_TRUE(again);
        EXPECT_TRUE(next.contains("Loaded SPIFFE CA key from disk"));
        EXPECT_EQ(again->ca_key_pem(), r->ca_key_pem());
    }
}

// A certificate on disk that is the one the key makes is kept as it is: not rewritten (a kill at
// start-up can then never leave it empty).
TEST_F(CaTest, UnchangedCertificateIsNotRewritten) {
    auto first = SpiffeCa::load_or_generate();
    ASSERT_TRUE(first);
    const fs::path cert = ca_dir() / "spiffe-ca.pem";
    struct stat before {};
    ASSERT_EQ(::stat(cert.c_str(), &before), 0);
    auto second = SpiffeCa::load_or_generate();
    ASSERT_TRUE(second);
    struct stat after {};
    ASSERT_EQ(::stat(cert.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(second->ca_cert_pem(), first->ca_cert_pem());
    EXPECT_EQ(test::read_file(cert), first->ca_cert_pem());
}

TEST_F(CaTest, KeyPathThatIsASymlinkIsNotFollowedWhenWriting) {
    const fs::path dir = ca_dir();
    fs::create_directories(dir);
    const fs::path victim = tmp_.path() / "victim";
    test::write_file(victim, "keep me\n");
    fs::create_symlink(victim, dir / "spiffe-ca.key");  // certificate missing: generation path
    auto r = SpiffeCa::load_or_generate();
    EXPECT_FALSE(r);
    EXPECT_EQ(test::read_file(victim), "keep me\n");
}

TEST_F(CaTest, UnwritableDirectoryIsAnOsError) {
    test::write_file(tmp_.path() / "file", "x");
    auto r = SpiffeCa::load_or_generate(CaLocation{tmp_.path() / "file" / "spiffe-ca", false});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_code(), 0) << r.error().to_string();
}

// ---------------------------------------------------------------- shared temporary fallback

TEST_F(CaTest, SharedTmpFallbackMakesPrivateDirectories) {
    fs::create_directories(tmp_.path() / "tmp");
    auto ca = SpiffeCa::load_or_generate(shared_tmp());
    ASSERT_TRUE(ca) << ca.error().to_string();
    EXPECT_EQ(test::mode_of(tmp_.path() / "tmp/halvorin"), 0711u);
    EXPECT_EQ(test::mode_of(tmp_.path() / "tmp/halvorin/spiffe-ca"), 0755u);
    EXPECT_EQ(test::mode_of(tmp_.path() / "tmp/halvorin/spiffe-ca/spiffe-ca.key"), 0600u);
    // The next start accepts what the first one left.
    log::Capture cap(true);
    ASSERT_TRUE(SpiffeCa::load_or_generate(shared_tmp()));
    EXPECT_TRUE(cap.contains("Loaded SPIFFE CA key from disk"));
}

TEST_F(CaTest, SharedTmpFallbackRefusesDirectoriesOthersControl) {
    const fs::path tmp = tmp_.path() / "tmp";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
        bool needs_root;
    } cases[] = {
        {"symlinked halvorin",
         [&] {
             fs::create_directories(tmp_.path() / "elsewhere");
             fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp / "halvorin");
         },
         "it is a symbolic link", false},
        {"symlinked spiffe-ca",
         [&] {
             fs::create_directories(tmp_.path() / "elsewhere");
             fs::create_directories(tmp / "halvorin");
             ::chmod((tmp / "halvorin").c_str(), 0700);
             fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp / "halvorin/spiffe-ca");
         },
         "it is a symbolic link", false},
        {"group-writable spiffe-ca",
         [&] {
             fs::create_directories(tmp / "halvorin/spiffe-ca");
             ::chmod((tmp / "halvorin").c_str(), 0700);
             ::chmod((tmp / "halvorin/spiffe-ca").c_str(), 0775);
         },
         "it is writable by group or others", false},
        {"world-writable halvorin",
         [&] {
             fs::create_directories(tmp / "halvorin");
             ::chmod((tmp / "halvorin").c_str(), 0777);
         },
         "it is writable by group or others", false},
        {"halvorin is a file", [&] { test::write_file(tmp / "halvorin", "x"); }, "it is not a directory", false},
        {"halvorin of another user",
         [&] {
             fs::create_directories(tmp / "halvorin/spiffe-ca");
             ::chmod((tmp / "halvorin").c_str(), 0755);
             (void)::chown((tmp / "halvorin").c_str(), 12345, 12345);
         },
         "it belongs to uid 12345", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !paths::running_as_root()) continue;
        fs::remove_all(tmp);
        fs::remove_all(tmp_.path() / "elsewhere");
        fs::create_directories(tmp);
        ::chmod(tmp.c_str(), 01777);
        c.arrange();
        auto r = SpiffeCa::load_or_generate(shared_tmp());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with("refusing CA directory " + tmp.string())) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(c.reason), std::string::npos) << r.error().to_string();
        EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere/spiffe-ca.key"));
        EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere/spiffe-ca/spiffe-ca.key"));
    }
}

// The real path choice of a non-root daemon, in a child that has dropped to uid 65534.
TEST_F(CaTest, NonRootDaemonPathsAndPlantedKey) {
    if (!paths::running_as_root()) GTEST_SKIP() << "needs root to run a child as another user";
    const fs::path root = tmp_.path() / "root";
    ::chmod(tmp_.path().c_str(), 0755);
    fs::create_directories(root / "tmp");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "tmp").c_str(), 01777);
    const fs::path home = tmp_.path() / "home-u";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

    // HOME set, XDG_CONFIG_HOME unset: <home>/.config/halvorin/spiffe-ca, and the parent opens up.
    int rc = test::run_as_nobody([&] {
        ::umask(077);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", home.c_str(), 1);
        if (ca_dir() != home / ".config/halvorin/spiffe-ca") return 1;
        if (ca_location().shared_tmp) return 2;
        auto ca = SpiffeCa::load_or_generate();
        return ca ? 0 : 3;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test::mode_of(home / ".config/halvorin"), 0711u);
    EXPECT_EQ(test::mode_of(home / ".config/halvorin/spiffe-ca"), 0755u);
    EXPECT_EQ(test::mode_of(home / ".config/halvorin/spiffe-ca/spiffe-ca.pem"), 0644u);
    EXPECT_EQ(test::mode_of(home / ".config/halvorin/spiffe-ca/spiffe-ca.key"), 0600u);

    // A relative XDG_CONFIG_HOME is not a directory to use.
    rc = test::run_as_nobody([&] {
        ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
        ::setenv("HOME", home.c_str(), 1);
        return ca_dir() == home / ".config/halvorin/spiffe-ca" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);

    // Neither variable: the shared temporary fallback, which another user has prepared with a key.
    fs::create_directories(root / "tmp/halvorin/spiffe-ca");
    ::chmod((root / "tmp/halvorin").c_str(), 0755);
    test::write_file(root / "tmp/halvorin/spiffe-ca/spiffe-ca.pem", "planted\n");
    test::write_file(root / "tmp/halvorin/spiffe-ca/spiffe-ca.key", "planted\n");
    test::TempDir out;
    ::chmod(out.path().c_str(), 0777);
    const fs::path report = out.path() / "report";
    rc = test::run_as_nobody([&] {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (!ca_location().shared_tmp || ca_dir() != root / "tmp/halvorin/spiffe-ca") return 1;
        log::Capture cap(true);
        if (SpiffeCa::open_for_proxy() != nullptr) return 2;
        auto w = cap.find("forward inspection proxy disabled — CA unavailable");
        if (w.size() != 1 || w[0].level != log::Level::Warn || !w[0].field("err")) return 3;
        test::write_file(report, *w[0].field("err"));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test::read_file(report), "refusing CA directory " + (root / "tmp/halvorin").string() +
                                           ": it belongs to uid 0, not to uid 65534");
    EXPECT_EQ(test::read_file(root / "tmp/halvorin/spiffe-ca/spiffe-ca.key"), "planted\n");

    // With the fallback free, the non-root daemon makes its own private tree there.
    fs::remove_all(root / "tmp/halvorin");
    rc = test::run_as_nobody([&] {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        return SpiffeCa::open_for_proxy() ? 0 : 1;
    });
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::lstat((root / "tmp/halvorin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// ---------------------------------------------------------------- leaves

TEST_F(CaTest, LeafProfile) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca) << ca.error().to_string();
    struct Case {
        std::string host;
        bool ip;
        std::vector<std::pair<int, std::string>> sans;  // type, value
    } cases[] = {
        {"api.example.test", false, {{GEN_DNS, "api.example.test"}}},
        {"127.0.0.1", true, {{GEN_DNS, "127.0.0.1"}, {GEN_IPADD, std::string("\x7f\0\0\x01", 4)}}},
        {"10.0.0.1", true, {{GEN_DNS, "10.0.0.1"}, {GEN_IPADD, std::string("\x0a\0\0\x01", 4)}}},
        {"::1", true, {{GEN_DNS, "::1"}, {GEN_IPADD, std::string(15, '\0') + "\x01"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The leaf is stamped from time(), whose coarse clock may lag now() by a tick.
        const auto t0 = std::chrono::system_clock::from_time_t(::time(nullptr));
        auto leaf = ca->issue_leaf(c.host);
        const auto t1 = std::chrono::system_clock::now();
        ASSERT_TRUE(leaf) << leaf.error().to_string();
        auto blocks = pem_blocks(leaf->chain_pem);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[1], ca->ca_cert_pem());
        EXPECT_EQ(leaf->chain_pem, blocks[0] + ca->ca_cert_pem());
        EXPECT_TRUE(leaf->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

        X509Ptr x = parse_cert(blocks[0]);
        ASSERT_TRUE(x);
        PkeyPtr key = parse_key(leaf->key_pem);
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
        {
            // Byte for byte what OpenSSL's own PKCS#8 writer makes of the same key.
            BIO* bio = BIO_new(BIO_s_mem());
            ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
            char* data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            EXPECT_EQ(leaf->key_pem, std::string(data, static_cast<size_t>(n)));
            BIO_free(bio);
        }
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), key.get()), 1);

        EXPECT_EQ(cn_of(x.get()), c.host);
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(ca->ca_cert())), 0);
        EXPECT_EQ(serial_hex(x.get()), expected_serial_hex(x.get()));
        EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

        int days = -1, secs = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
        EXPECT_EQ(days * 86400 + secs, 86400);
        std::tm tm{};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &tm), 1);
        const auto nb = std::chrono::system_clock::from_time_t(::timegm(&tm));
        EXPECT_GE(nb, std::chrono::floor<std::chrono::seconds>(t0));
        EXPECT_LE(nb, t1);

        EXPECT_EQ(X509_get_ext_count(x.get()), 3);
        EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
        EXPECT_TRUE(ext_critical(x.get(), NID_key_usage));
        EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
        EXPECT_FALSE(ext_critical(x.get(), NID_ext_key_usage));
        EXPECT_FALSE(ext_critical(x.get(), NID_subject_alt_name));
        EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), 0);
        EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_subject_key_identifier, -1), 0);
        EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_authority_key_identifier, -1), 0);

        auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
        ASSERT_NE(names, nullptr);
        std::vector<std::pair<int, std::string>> got;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            int type = 0;
            auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
            got.emplace_back(type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                               ASN1_STRING_length(s)));
        }
        GENERAL_NAMES_free(names);
        EXPECT_EQ(got, c.sans);

        EXPECT_EQ(verify_leaf(x.get(), ca->ca_cert(), c.host, c.ip), X509_V_OK);
        EXPECT_NE(verify_leaf(x.get(), ca->ca_cert(), c.ip ? "10.9.9.9" : "other.example.test", c.ip), X509_V_OK);
    }
}

TEST_F(CaTest, LeavesAreFreshEachCall) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca);
    auto a = ca->issue_leaf("example.test");
    auto b = ca->issue_leaf("example.test");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key_pem, b->key_pem);
    X509Ptr xa = parse_cert(pem_blocks(a->chain_pem)[0]);
    X509Ptr xb = parse_cert(pem_blocks(b->chain_pem)[0]);
    EXPECT_NE(serial_hex(xa.get()), serial_hex(xb.get()));
}

TEST_F(CaTest, LeafForNonAsciiHostFails) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca);
    auto r = ca->issue_leaf("b\xc3\xa4r.example.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "host as DNS SAN");
    // A long but valid DNS name is not cut by the 64-character common-name bound.
    std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + ".example.test";
    auto l = ca->issue_leaf(long_host);
    ASSERT_TRUE(l) << l.error().to_string();
    EXPECT_EQ(cn_of(parse_cert(pem_blocks(l->chain_pem)[0]).get()), long_host);
}

TEST_F(CaTest, LeavesFromManyThreadsAtOnce) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".test";
                auto leaf = ca->issue_leaf(host);
                if (!leaf) continue;
                X509Ptr x = parse_cert(pem_blocks(leaf->chain_pem)[0]);
                if (x && verify_leaf(x.get(), ca->ca_cert(), host, false) == X509_V_OK) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 100);
}

// ---------------------------------------------------------------- real TLS handshakes

TEST_F(CaTest, TlsClientsTrustingOnlyTheCaAcceptLeaves) {
    auto ca = SpiffeCa::load_or_generate();
    ASSERT_TRUE(ca) << ca.error().to_string();
    const std::string ca_file = ca_cert_path().string();
    struct Case {
        std::string leaf_host;
        std::string client_args;
        bool accepted;
    } cases[] = {
        {"api.example.test", "-servername api.example.test -verify_hostname api.example.test", true},
        {"127.0.0.1", "-noservername -verify_ip 127.0.0.1", true},
        {"api.example.test", "-servername other.example.test -verify_hostname other.example.test", false},
        {"127.0.0.2", "-noservername -verify_ip 127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf_host + " / " + c.client_args);
        auto leaf = ca->issue_leaf(c.leaf_host);
        ASSERT_TRUE(leaf) << leaf.error().to_string();
        TlsServer server(*leaf);
        ASSERT_TRUE(server.ready());
        auto r = test::run_command("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                                   " -CAfile '" + ca_file + "' -verify_return_error " + c.client_args +
                                   " </dev/null");
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
            EXPECT_TRUE(server.handshake_done());
        } else {
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_FALSE(server.handshake_done());
        }
    }
}
