#pragma once
// Digests, MACs, random bytes and the text encodings they travel in.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::digest {

std::string hex(const void* data, size_t len);
inline std::string hex(std::string_view s) { return hex(s.data(), s.size()); }
// Hex digits (either case) to bytes; the empty text gives none. Errors: "Hex string has odd
// length", "Invalid hex at position {byte offset of the pair}: invalid digit found in string".
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

std::array<uint8_t, 32> blake3(std::string_view data);
std::string blake3_hex(std::string_view data);  // 64 lowercase hex characters

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);

// Cryptographically secure random bytes (OpenSSL RAND_bytes; aborts on failure).
void random_bytes(void* out, size_t len);
std::string random_hex(size_t bytes);
// A random UUID version 4 in its 36-character lowercase form.
std::string uuid_v4();

std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data);  // no padding
// Accepts the standard or URL alphabet, with or without padding; nullopt-like empty+false on bad input.
bool base64_decode(std::string_view in, std::string& out);

// Constant-time comparison of two texts of the same length.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace hv::digest
