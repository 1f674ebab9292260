#include "support/ed25519_signer.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace hv::test {

struct Ed25519Signer::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

Ed25519Signer::Ed25519Signer() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl_->key) throw std::runtime_error("Ed25519 key generation failed");
}

Ed25519Signer::~Ed25519Signer() = default;

std::string Ed25519Signer::public_key_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(impl_->key, raw, &len) != 1 || len != sizeof raw)
        throw std::runtime_error("Ed25519 public key export failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string Ed25519Signer::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, impl_->key) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return sig;
}

std::string Ed25519Signer::sign_hex(std::string_view message) const { return to_hex(sign(message)); }

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace hv::test
