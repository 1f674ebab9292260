#pragma once
// An Ed25519 key pair made at test time, for signed feeds and manifests. No key material is
// kept anywhere but in memory.
#include <memory>
#include <string>
#include <string_view>

namespace hv::test {

class Ed25519Signer {
public:
    Ed25519Signer();
    ~Ed25519Signer();
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    // The 32-byte public key as 64 lower-case hex digits.
    std::string public_key_hex() const;
    // The 64-byte signature of `message`: raw, or as 128 lower-case hex digits.
    std::string sign(std::string_view message) const;
    std::string sign_hex(std::string_view message) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hex of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace hv::test
