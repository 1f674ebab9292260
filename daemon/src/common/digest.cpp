#include "common/digest.hpp"

#include <blake3.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace hv::digest {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fetched once: EVP_sha256() looks the algorithm up in the provider store again at every digest.
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

}  // namespace

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Hex string has odd length");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return fail("Invalid hex at position " + std::to_string(i) + ": invalid digit found in string");
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hex(const void* data, size_t len) {
    static const char* d = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = d[p[i] >> 4];
        out[2 * i + 1] = d[p[i] & 15];
    }
    return out;
}

std::array<uint8_t, 32> blake3(std::string_view data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    std::array<uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

std::string blake3_hex(std::string_view data) {
    auto d = blake3(data);
    return hex(d.data(), d.size());
}

std::array<uint8_t, 32> sha256(std::string_view data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view data) {
    auto d = sha256(data);
    return hex(d.data(), d.size());
}

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

void random_bytes(void* out, size_t len) {
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(len)) != 1) std::abort();
}

std::string random_hex(size_t bytes) {
    std::string buf(bytes, '\0');
    random_bytes(buf.data(), bytes);
    return hex(buf);
}

namespace {

// Ids are asked for once per detection on busy paths, and each RAND_bytes call has a fixed cost
// (its fork check is a system call): each thread takes the generator's bytes 256 ids at a time.
// A forked child never hands out what its parent had taken already.
std::atomic<uint64_t> g_uuid_fork_generation{0};

void uuid_note_fork() { g_uuid_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct UuidBytes {
    uint8_t buf[16 * 256];
    size_t used = sizeof buf;
    uint64_t generation = 0;

    // Hands out 16 bytes once: they are wiped from the pool as they leave it.
    void take16(uint8_t* out) {
        const uint64_t gen = g_uuid_fork_generation.load(std::memory_order_relaxed);
        if (used == sizeof buf || generation != gen) {
            random_bytes(buf, sizeof buf);
            used = 0;
            generation = gen;
        }
        std::memcpy(out, buf + used, 16);
        OPENSSL_cleanse(buf + used, 16);
        used += 16;
    }
    ~UuidBytes() { OPENSSL_cleanse(buf, sizeof buf); }
};

}  // namespace

std::string uuid_v4() {
    static const bool fork_hook = [] { return pthread_atfork(nullptr, nullptr, uuid_note_fork) == 0; }();
    (void)fork_hook;
    thread_local UuidBytes pool;
    uint8_t b[16];
    pool.take16(b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(36, '-');
    size_t o = 0;
    for (size_t i = 0; i < sizeof b; ++i) {
        if (o == 8 || o == 13 || o == 18 || o == 23) ++o;
        out[o++] = kDigits[b[i] >> 4];
        out[o++] = kDigits[b[i] & 15];
    }
    return out;
}

namespace {
std::string b64(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto u = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = u(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}
}  // namespace

std::string base64_encode(std::string_view data) {
    return b64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view data) {
    return b64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

bool base64_decode(std::string_view in, std::string& out) {
    out.clear();
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return bits < 6;
}

bool equal_ct(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hv::digest
