#include "common/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstring>

namespace hv::utf8 {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Index of the first non-ASCII byte at or after `i`, or n.
size_t skip_ascii(const unsigned char* p, size_t i, size_t n) {
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & kHighBits) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// The well-formed sequences of the Unicode standard (table 3-7). Returns the length of the
// sequence that starts at p[0], or 0 when it is ill-formed; then `bad` is the length of its
// maximal subpart (at least 1): the longest prefix that could still have begun a valid sequence.
size_t sequence(const unsigned char* p, size_t n, size_t& bad) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    size_t trail;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
        trail = 1;
    } else if (b == 0xE0) {
        trail = 2, lo = 0xA0;
    } else if (b == 0xED) {
        trail = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
        trail = 2;
    } else if (b == 0xF0) {
        trail = 3, lo = 0x90;
    } else if (b == 0xF4) {
        trail = 3, hi = 0x8F;
    } else if (b >= 0xF1 && b <= 0xF3) {
        trail = 3;
    } else {
        bad = 1;  // 0x80..0xC1, 0xF5..0xFF never start a sequence
        return 0;
    }
    for (size_t k = 1; k <= trail; ++k) {
        if (k >= n) {
            bad = k;
            return 0;
        }
        const unsigned char c = p[k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return trail + 1;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return skip_ascii(p, 0, bytes.size()) == bytes.size();
}

size_t valid_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (true) {
        i = skip_ascii(p, i, n);
        if (i == n) return n;
        size_t bad = 0;
        const size_t len = sequence(p + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
}

bool is_valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string sanitize(std::string_view bytes) {
    const size_t first_bad = valid_prefix(bytes);
    if (first_bad == bytes.size()) return std::string(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    std::string out;
    out.reserve(n + 8);
    out.append(bytes.data(), first_bad);
    size_t i = first_bad;
    while (i < n) {
        const size_t start = i;
        i = skip_ascii(p, i, n);
        size_t bad = 0;
        while (i < n && p[i] >= 0x80) {
            const size_t len = sequence(p + i, n - i, bad);
            if (len == 0) break;
            i += len;
        }
        out.append(bytes.data() + start, i - start);
        if (i < n && p[i] >= 0x80) {
            out += kReplacement;
            i += bad;
        }
    }
    return out;
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        return out;
    }
    const std::string valid = is_valid(text) ? std::string(text) : sanitize(text);
    std::string out;
    out.reserve(valid.size() + valid.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
        // Only an allocation failure or a text above 2 GiB gets here; lower the ASCII letters at least.
        out = valid;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

std::string to_upper(std::string_view text) {
    const auto ascii_upper = [](std::string& s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        }
    };
    if (is_ascii(text)) {
        std::string out(text);
        ascii_upper(out);
        return out;
    }
    const std::string valid = is_valid(text) ? std::string(text) : sanitize(text);
    std::string out;
    out.reserve(valid.size() + valid.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
        out = valid;
        ascii_upper(out);
    }
    return out;
}

}  // namespace hv::utf8
