#pragma once
// Ed25519 public keys and signature checks (RFC 8032). Verification is OpenSSL's; the point
// check is our own, because OpenSSL takes any 32 bytes as a public key and only the
// verification itself fails later.
#include <array>
#include <cstdint>
#include <string_view>

namespace hv::ed25519 {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// True when the 32 bytes decode to a point of the curve: y below 2^255 - 19, a square root x
// of (y^2 - 1) / (d y^2 + 1), and no sign bit set for x = 0.
bool is_point(const PublicKey& key);

// The cofactorless verification of `sig` over `message` (keys of small order are not refused).
bool verify(const PublicKey& key, const Signature& sig, std::string_view message);

}  // namespace hv::ed25519
