#include "identity/ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/whole_file.hpp"

namespace hv::identity {

void X509Free::operator()(X509* p) const { X509_free(p); }
void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void NameFree::operator()(X509_NAME* p) const { X509_NAME_free(p); }

namespace fs = std::filesystem;

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The newest OpenSSL error (or `fallback`) as an Error; the thread's error queue is emptied.
Error ssl_error(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    } else {
        text = std::string(fallback);
    }
    ERR_clear_error();
    return Error(text);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno, "write " + path.string()));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes the whole file (temporary file beside it, synced, renamed); `private_key` makes it 0600
// and refuses a symbolic link at the path, which nobody but an intruder puts beside the key.
Result<void> write_file(const fs::path& path, std::string_view data, bool private_key) {
    struct stat st {};
    if (private_key && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(Error::os(ELOOP, "open " + path.string()));
    return write_whole_file(path, data, private_key ? 0600 : 0644);
}

Result<std::string> pem_of_cert(X509* x);

// At most 64 KiB of a file; empty when it cannot be read.
std::string read_cert_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string out;
    if (fd.get() < 0) return out;
    char buf[4096];
    while (out.size() < 65536) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The stored certificate when it is the one the key makes (same fields and key, a valid
// signature of the key) and is stored exactly as written, mode 0644: it need not be rewritten.
std::optional<SpiffeCa::CaCert> stored_cert_matching(const fs::path& path, const SpiffeCa::CaCert& built,
                                                     EVP_PKEY* key) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644 ||
        st.st_size > 65536)
        return std::nullopt;
    const std::string text = read_cert_file(path);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!x || X509_verify(x.get(), key) != 1) return std::nullopt;
    auto tbs = [](X509* c) {
        unsigned char* der = nullptr;
        const int n = i2d_re_X509_tbs(c, &der);
        std::string out;
        if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        return out;
    };
    const std::string stored_tbs = tbs(x.get());
    if (stored_tbs.empty() || stored_tbs != tbs(built.cert.get())) return std::nullopt;
    auto pem = pem_of_cert(x.get());
    ERR_clear_error();
    if (!pem || *pem != text) return std::nullopt;
    return SpiffeCa::CaCert{std::move(x), std::move(*pem)};
}

// Moves a CA file that cannot be used out of the way, to "<name>.bad-<unix seconds>".
void set_aside(const fs::path& path, std::int64_t now_s) {
    if (!entry_exists(path)) return;
    const fs::path bad = path.string() + ".bad-" + std::to_string(now_s);
    if (::rename(path.c_str(), bad.c_str()) != 0)
        log::warn("Could not set aside an unusable SPIFFE CA file", {{"path", path}, {"err", Error::os(errno)}});
}

// Reads the key file. A key file readable by others (left by an older install or a copy) is
// narrowed to 0600 on the way.
Result<std::string> read_key_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(Error::os(errno, "open " + path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        (void)::fchmod(fd.get(), 0600);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno, "read " + path.string()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A directory of the shared temporary fallback must be a real directory of ours that nobody
// else can write: otherwise another local user could plant the interception key.
Result<void> check_shared_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::os(errno, "stat " + dir.string()));
    const std::string what = "refusing CA directory " + dir.string();
    if (S_ISLNK(st.st_mode)) return fail(what + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(what + ": it is not a directory");
    if (st.st_uid != ::geteuid())
        return fail(what + ": it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                    std::to_string(::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(what + ": it is writable by group or others");
    return {};
}

Result<void> prepare_dir(const CaLocation& where) {
    if (!where.shared_tmp) {
        std::error_code ec;
        fs::create_directories(where.dir, ec);
        if (ec) return fail(Error::os(ec.value(), "create " + where.dir.string()));
        return {};
    }
    // <tmp>/halvorin and <tmp>/halvorin/spiffe-ca, each created private and checked.
    for (const fs::path& d : {where.dir.parent_path(), where.dir}) {
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno, "create " + d.string()));
        if (auto r = check_shared_dir(d); !r) return r;
    }
    return {};
}

Result<std::string> raw_public_key(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    size_t len = EVP_PKEY_get1_encoded_public_key(key, &buf);
    if (len == 0 || !buf) return fail(ssl_error("encode public key"));
    std::string out(reinterpret_cast<char*>(buf), len);
    OPENSSL_free(buf);
    return out;
}

// Serial: the first 20 bytes of SHA-256 over the raw public key, top bit cleared.
Result<void> set_serial_from_key(X509* x, const std::string& raw_pub) {
    auto d = digest::sha256(raw_pub);
    d[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(d.data(), 20, nullptr);
    if (!bn) return fail(ssl_error("serial number"));
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    if (!serial) return fail(ssl_error("serial number"));
    int ok = X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    if (ok != 1) return fail(ssl_error("serial number"));
    return {};
}

bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

Result<std::string> pem_of_cert(X509* x) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail(ssl_error("write certificate PEM"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

Result<std::string> pem_of_key(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(ssl_error("write private key PEM"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// One prepared key-generation context per thread: fetching the algorithm anew costs more
// than generating the key.
Result<PkeyPtr> generate_p256() {
    thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
    if (!ctx) {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!c || EVP_PKEY_keygen_init(c.get()) != 1 || EVP_PKEY_CTX_set_group_name(c.get(), "P-256") != 1)
            return fail(ssl_error("generate P-256 key"));
        ctx = std::move(c);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1 || !key) return fail(ssl_error("generate P-256 key"));
    return PkeyPtr(key);
}

std::string pem_wrap(std::string_view der, std::string_view label) {
    const std::string b64 = digest::base64_encode(der);
    std::string out;
    out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
    out += "-----BEGIN ";
    out += label;
    out += "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out += '\n';
    }
    out += "-----END ";
    out += label;
    out += "-----\n";
    return out;
}

// The PKCS#8 PEM of a P-256 key, laid out as OpenSSL writes it (PrivateKeyInfo holding an
// ECPrivateKey with the public point, curve named in the algorithm identifier), without the
// general encoder, which costs more than the key itself.
Result<std::string> p256_pkcs8_pem(EVP_PKEY* key, const std::string& raw_pub) {
    static constexpr unsigned char kHead[] = {
        0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01,
        0x04, 0x20};
    static constexpr unsigned char kPubHead[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
    if (raw_pub.size() != 65) return fail("unexpected P-256 public key size");
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 || !priv)
        return fail(ssl_error("read private key"));
    unsigned char d[32];
    const int ok = BN_bn2binpad(priv, d, sizeof d);
    BN_clear_free(priv);
    if (ok != 32) return fail("unexpected P-256 private key size");
    std::string der;
    der.reserve(138);
    der.append(reinterpret_cast<const char*>(kHead), sizeof kHead);
    der.append(reinterpret_cast<const char*>(d), sizeof d);
    der.append(reinterpret_cast<const char*>(kPubHead), sizeof kPubHead);
    der += raw_pub;
    OPENSSL_cleanse(d, sizeof d);
    std::string pem = pem_wrap(der, "PRIVATE KEY");
    OPENSSL_cleanse(der.data(), der.size());
    return pem;
}

// Sets the certificate's subject public key from the raw P-256 point directly.
bool set_p256_pubkey(X509* x, const std::string& raw_pub) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    auto* enc = static_cast<unsigned char*>(OPENSSL_malloc(raw_pub.size()));
    if (!pub || !enc) {
        OPENSSL_free(enc);
        return false;
    }
    std::memcpy(enc, raw_pub.data(), raw_pub.size());
    if (X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                               OBJ_nid2obj(NID_X9_62_prime256v1), enc, static_cast<int>(raw_pub.size())) != 1) {
        OPENSSL_free(enc);
        return false;
    }
    return true;
}

// PEM text holding a PKCS#8 PrivateKeyInfo ("PRIVATE KEY"); only P-256 keys are taken.
Result<PkeyPtr> parse_ca_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(ssl_error("read key"));
    PKCS8_PRIV_KEY_INFO* p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
    if (!p8) return fail(ssl_error("no PKCS#8 private key found"));
    PkeyPtr key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) return fail(ssl_error("unreadable PKCS#8 private key"));
    char group[64] = {};
    size_t glen = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != "prime256v1") {
        ERR_clear_error();
        return fail("the key is not an ECDSA P-256 key");
    }
    return key;
}

// "1.2.3.4" or "::1" (also "[::1]") as its 4 or 16 address bytes; empty when not an IP literal.
std::string ip_literal_bytes(std::string_view host) {
    std::string h(host);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
    return {};
}

// The constant leaf extensions, encoded once.
struct LeafExtensions {
    X509_EXTENSION* key_usage = nullptr;
    X509_EXTENSION* ext_key_usage = nullptr;

    LeafExtensions() {
        ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
        if (ku && ASN1_BIT_STRING_set_bit(ku, 0, 1) == 1)  // digitalSignature
            key_usage = X509V3_EXT_i2d(NID_key_usage, 1, ku);
        ASN1_BIT_STRING_free(ku);
        EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
        if (eku && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0)
            ext_key_usage = X509V3_EXT_i2d(NID_ext_key_usage, 0, eku);
        sk_ASN1_OBJECT_free(eku);  // the object is a static table entry
        ERR_clear_error();
    }
    ~LeafExtensions() {
        X509_EXTENSION_free(key_usage);
        X509_EXTENSION_free(ext_key_usage);
    }
};

const LeafExtensions& leaf_extensions() {
    static const LeafExtensions ext;
    return ext;
}

Result<void> add_san(X509* x, std::string_view host) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (!names) return fail(ssl_error("subject alternative name"));
    auto push = [&](int type, std::string_view bytes) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
        if (!gn || !s || ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_STRING_free(s);
            return false;
        }
        GENERAL_NAME_set0_value(gn, type, s);
        if (sk_GENERAL_NAME_push(names, gn) <= 0) {
            GENERAL_NAME_free(gn);
            return false;
        }
        return true;
    };
    bool ok = push(GEN_DNS, host);
    // Clients that check an IP host look only at iPAddress entries, so an IP literal gets one too.
    if (ok) {
        std::string ip = ip_literal_bytes(host);
        if (!ip.empty()) ok = push(GEN_IPADD, ip);
    }
    if (ok) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!ok) return fail(ssl_error("subject alternative name"));
    return {};
}

}  // namespace

CaLocation ca_location() {
    if (paths::running_as_root()) return {paths::sys("/var/lib/halvorin/spiffe-ca"), false};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return {fs::path(xdg) / "halvorin" / "spiffe-ca", false};
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return {fs::path(home) / ".config" / "halvorin" / "spiffe-ca", false};
    return {paths::sys("/tmp") / "halvorin" / "spiffe-ca", true};
}

fs::path ca_dir() { return ca_location().dir; }

fs::path ca_cert_path() { return ca_dir() / kCaCertFile; }

void publish_ca_cert(const fs::path& dir) {
    const fs::path cert = dir / kCaCertFile;
    if (entry_exists(cert)) (void)::chmod(cert.c_str(), 0644);
    if (entry_exists(dir)) (void)::chmod(dir.c_str(), 0755);
    const fs::path parent = dir.parent_path();
    struct stat st {};
    if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) == 0)
        (void)::chmod(parent.c_str(), (st.st_mode & 07777) | 0011);
}

void publish_ca_cert() { publish_ca_cert(ca_dir()); }

SpiffeCa::SpiffeCa(CaCert cert, PkeyPtr key, std::string key_pem)
    : ca_cert_pem_(std::move(cert.pem)),
      ca_key_pem_(std::move(key_pem)),
      ca_cert_(std::move(cert.cert)),
      ca_key_(std::move(key)),
      issuer_(X509_NAME_dup(X509_get_subject_name(ca_cert_.get()))) {}

SpiffeCa::~SpiffeCa() = default;

Result<SpiffeCa::CaCert> SpiffeCa::build_ca_cert(EVP_PKEY* key) {
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(ssl_error("new certificate"));
    auto raw = raw_public_key(key);
    if (!raw) return fail(raw.error());
    if (auto r = set_serial_from_key(x.get(), *raw); !r) return fail(r.error());

    NamePtr name(X509_NAME_new());
    if (!name || !add_utf8_entry(name.get(), NID_commonName, kCaCommonName) ||
        !add_utf8_entry(name.get(), NID_organizationName, kCaOrganization) ||
        X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1)
        return fail(ssl_error("CA name"));

    // UTCTime up to 2049, GeneralizedTime after, as X.509 prescribes.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") != 1)
        return fail(ssl_error("CA validity"));
    if (X509_set_pubkey(x.get(), key) != 1) return fail(ssl_error("CA public key"));

    bool ok = true;
    {
        ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
        ok = ku && ASN1_BIT_STRING_set_bit(ku, 5, 1) == 1 && ASN1_BIT_STRING_set_bit(ku, 6, 1) == 1 &&
             X509_add1_ext_i2d(x.get(), NID_key_usage, ku, 1, X509V3_ADD_DEFAULT) == 1;
        ASN1_BIT_STRING_free(ku);
    }
    if (ok) {
        auto d = digest::sha256(*raw);
        ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
        ok = ski && ASN1_OCTET_STRING_set(ski, d.data(), 20) == 1 &&
             X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, ski, 0, X509V3_ADD_DEFAULT) == 1;
        ASN1_OCTET_STRING_free(ski);
    }
    if (ok) {
        BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
        if (bc) bc->ca = 1;
        ok = bc && X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
        BASIC_CONSTRAINTS_free(bc);
    }
    if (!ok) return fail(ssl_error("CA extensions"));
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return fail(ssl_error("sign CA certificate"));

    auto pem = pem_of_cert(x.get());
    if (!pem) return fail(pem.error());
    return CaCert{std::move(x), std::move(*pem)};
}

Result<SpiffeCa> SpiffeCa::load_or_generate(const CaLocation& where) {
    if (auto r = prepare_dir(where); !r) return fail(r.error());
    const fs::path cert_path = where.dir / kCaCertFile;
    const fs::path key_path = where.dir / kCaKeyFile;
    const bool have_cert = entry_exists(cert_path);
    const bool have_key = entry_exists(key_path);
    if (!have_cert && !have_key) return generate_new(where);

    // A pair that lost a half, or whose key does not parse (a write cut short, a foreign key), can
    // never serve again: it is set aside and a new authority made, not left to fail every start.
    std::optional<Error> unusable;
    Result<std::string> key_pem = fail("no key file");
    Result<PkeyPtr> key = fail("no key");
    if (!have_key) {
        unusable = Error("the key file is missing");
    } else {
        key_pem = read_key_file(key_path);
        if (!key_pem) return fail(key_pem.error());
        key = parse_ca_key(*key_pem);
        if (!key) unusable = std::move(key.error()).context(std::string(kParseKeyContext));
        else if (!have_cert) unusable = Error("the certificate file is missing");
    }
    if (unusable) {
        // A link at the key's path is refused, never moved or followed.
        struct stat st {};
        if (::lstat(key_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(Error::os(ELOOP, "open " + key_path.string()));
        const std::int64_t now_s = static_cast<std::int64_t>(::time(nullptr));
        set_aside(key_path, now_s);
        set_aside(cert_path, now_s);
        log::warn(kSetAsideMsg, {{"path", where.dir}, {"err", *unusable}});
        return generate_new(where);
    }
    auto cert = build_ca_cert(key->get());
    if (!cert) return fail(cert.error());
    if (auto stored = stored_cert_matching(cert_path, *cert, key->get())) {
        cert = std::move(*stored);
    } else if (auto r = write_file(cert_path, cert->pem, false); !r) {
        return fail(r.error());
    }
    publish_ca_cert(where.dir);
    log::info(kLoadedMsg);
    return SpiffeCa(std::move(*cert), std::move(*key), std::move(*key_pem));
}

Result<SpiffeCa> SpiffeCa::generate_new(const CaLocation& where) {
    if (auto r = prepare_dir(where); !r) return fail(r.error());
    const fs::path cert_path = where.dir / kCaCertFile;
    auto key = generate_p256();
    if (!key) return fail(key.error());
    auto cert = build_ca_cert(key->get());
    if (!cert) return fail(cert.error());
    auto key_pem = pem_of_key(key->get());
    if (!key_pem) return fail(key_pem.error());
    // The key first: a certificate on disk always has its key beside it.
    if (auto r = write_file(where.dir / kCaKeyFile, *key_pem, true); !r) return fail(r.error());
    if (auto r = write_file(cert_path, cert->pem, false); !r) return fail(r.error());
    publish_ca_cert(where.dir);
    log::info(std::string(kGeneratedMsg) + cert_path.string());
    return SpiffeCa(std::move(*cert), std::move(*key), std::move(*key_pem));
}

Result<SpiffeCa> SpiffeCa::load_or_generate() { return load_or_generate(ca_location()); }

Result<SpiffeCa> SpiffeCa::generate_new() { return generate_new(ca_location()); }

std::shared_ptr<const SpiffeCa> SpiffeCa::open_for_proxy() {
    auto ca = load_or_generate();
    if (!ca) {
        log::warn(kProxyDisabledMsg, {{"err", ca.error()}});
        return nullptr;
    }
    return std::make_shared<const SpiffeCa>(std::move(*ca));
}

Result<LeafCert> SpiffeCa::issue_leaf(std::string_view host) const {
    // The clock certificate checks read (OpenSSL's and most clients' time()), which may lag the
    // precise clock by a tick: a leaf stamped from the precise clock just after a second boundary
    // is "not yet valid" to a client that checks it at once.
    const int64_t now_s = static_cast<int64_t>(::time(nullptr));

    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(ssl_error("new certificate"));
    if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(now_s)))
        return fail(ssl_error("time out of range").context("leaf not_before"));
    if (!ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(now_s + kLeafLifetimeSecs)))
        return fail(ssl_error("time out of range").context("leaf not_after"));

    for (unsigned char c : host)
        if (c >= 0x80) return fail(Error("not a 7-bit ASCII string").context("host as DNS SAN"));

    NamePtr subject(X509_NAME_new());
    if (!subject || !add_utf8_entry(subject.get(), NID_commonName, host) ||
        X509_set_subject_name(x.get(), subject.get()) != 1 || X509_set_issuer_name(x.get(), issuer_.get()) != 1)
        return fail(ssl_error("leaf name"));
    if (auto r = add_san(x.get(), host); !r) return fail(r.error());
    const LeafExtensions& ext = leaf_extensions();
    if (!ext.key_usage || !ext.ext_key_usage || X509_add_ext(x.get(), ext.key_usage, -1) != 1 ||
        X509_add_ext(x.get(), ext.ext_key_usage, -1) != 1)
        return fail(ssl_error("leaf extensions"));

    auto key = generate_p256();
    if (!key) return fail(key.error());
    auto raw = raw_public_key(key->get());
    if (!raw) return fail(raw.error());
    if (auto r = set_serial_from_key(x.get(), *raw); !r) return fail(r.error());
    if (!set_p256_pubkey(x.get(), *raw)) return fail(ssl_error("leaf public key"));
    if (X509_sign(x.get(), ca_key_.get(), EVP_sha256()) <= 0) return fail(ssl_error("sign leaf certificate"));

    auto pem = pem_of_cert(x.get());
    if (!pem) return fail(pem.error());
    auto key_pem = p256_pkcs8_pem(key->get(), *raw);
    if (!key_pem) return fail(key_pem.error());
    LeafCert out;
    out.chain_pem.reserve(pem->size() + ca_cert_pem_.size());
    out.chain_pem = std::move(*pem);
    out.chain_pem += ca_cert_pem_;
    out.key_pem = std::move(*key_pem);
    return out;
}

}  // namespace hv::identity
