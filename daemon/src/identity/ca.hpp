#pragma once
// The daemon's local certificate authority: a persistent P-256 key, a self-signed certificate
// rebuilt at every start, and short-lived leaf certificates for the forward inspection proxy.
#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::identity {

struct X509Free {
    void operator()(X509* p) const;
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const;
};
struct NameFree {
    void operator()(X509_NAME* p) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

inline constexpr std::string_view kCaCertFile = "spiffe-ca.pem";
inline constexpr std::string_view kCaKeyFile = "spiffe-ca.key";
inline constexpr std::string_view kCaCommonName = "Halvorin SPIFFE CA";
inline constexpr std::string_view kCaOrganization = "Halvorin Security";
inline constexpr long kLeafLifetimeSecs = 86'400;

inline constexpr std::string_view kLoadedMsg = "Loaded SPIFFE CA key from disk";
inline constexpr std::string_view kGeneratedMsg = "Generated new SPIFFE CA at ";
inline constexpr std::string_view kProxyDisabledMsg = "forward inspection proxy disabled — CA unavailable";
inline constexpr std::string_view kParseKeyContext = "parse SPIFFE CA key";
inline constexpr std::string_view kSetAsideMsg =
    "SPIFFE CA files unusable — set aside (.bad-<time>) and a new CA generated";

// Where the CA lives: /var/lib/halvorin/spiffe-ca for root, else the user's configuration
// directory + halvorin/spiffe-ca; `shared_tmp` marks the /tmp fallback (no usable home).
struct CaLocation {
    std::filesystem::path dir;
    bool shared_tmp = false;
};
CaLocation ca_location();
std::filesystem::path ca_dir();
std::filesystem::path ca_cert_path();

// Makes the certificate readable by every local user (0644, directory 0755, parent +0011).
// Never fails; every refused change is ignored.
void publish_ca_cert();
void publish_ca_cert(const std::filesystem::path& dir);

// A leaf issued for one host: the chain (leaf PEM then the CA PEM) and the leaf's PKCS#8 key PEM.
struct LeafCert {
    std::string chain_pem;
    std::string key_pem;
};

class SpiffeCa {
public:
    struct CaCert {
        X509Ptr cert;
        std::string pem;
    };

    // Loads the stored key (both files present) or generates a new CA. The certificate is
    // rewritten only when the stored one is not the one the key makes. A pair with a half
    // missing or a key that does not parse is set aside (renamed "<file>.bad-<time>") and a new
    // CA generated, with a WARN.
    static Result<SpiffeCa> load_or_generate();
    // Generates a new key pair and writes both files.
    static Result<SpiffeCa> generate_new();
    // The same at an explicit location (tests, and callers that resolved it already).
    static Result<SpiffeCa> load_or_generate(const CaLocation& where);
    static Result<SpiffeCa> generate_new(const CaLocation& where);
    // Builds the self-signed CA certificate for a key pair.
    static Result<CaCert> build_ca_cert(EVP_PKEY* key);

    // Start-up's use: the authority behind a shared handle, or null after logging
    // "forward inspection proxy disabled — CA unavailable" with the reason in `err`.
    static std::shared_ptr<const SpiffeCa> open_for_proxy();

    // A fresh leaf (new P-256 key, 86,400 s) for `host`. Safe to call concurrently.
    Result<LeafCert> issue_leaf(std::string_view host) const;

    const std::string& ca_cert_pem() const { return ca_cert_pem_; }
    const std::string& ca_key_pem() const { return ca_key_pem_; }
    X509* ca_cert() const { return ca_cert_.get(); }
    EVP_PKEY* ca_key() const { return ca_key_.get(); }

    SpiffeCa(SpiffeCa&&) noexcept = default;
    SpiffeCa& operator=(SpiffeCa&&) noexcept = default;
    ~SpiffeCa();

private:
    SpiffeCa(CaCert cert, PkeyPtr key, std::string key_pem);

    std::string ca_cert_pem_;
    std::string ca_key_pem_;
    X509Ptr ca_cert_;
    PkeyPtr ca_key_;
    NamePtr issuer_;  // the CA subject, copied once for every leaf
};

}  // namespace hv::identity
