#include "common/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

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

// The code point of a well-formed sequence of `len` bytes (as sequence() measured it).
char32_t code_point(const unsigned char* p, size_t len) {
    if (len == 1) return p[0];
    char32_t cp = len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return cp;
}

}  // namespace

size_t next_char(std::string_view text, size_t i, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    size_t bad = 0;
    const size_t len = sequence(p, text.size() - i, bad);
    if (len == 0) {
        cp = 0xFFFD;
        return bad;
    }
    cp = code_point(p, len);
    return len;
}

bool is_ascii(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return skip_ascii(p, 0, bytes.size()) == bytes.size();
}

std::string_view first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t chars = 0; pos < text.size() && chars < n; ++chars) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return text.substr(0, pos);
}

std::string cut_marked(std::string_view text, size_t max_bytes) {
    static constexpr std::string_view kMark = "\u2026";
    if (text.size() <= max_bytes) return std::string(text);
    size_t cut = max_bytes - kMark.size();
    // A sequence has at most three continuation bytes; past that the bytes are no UTF-8 anyway.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    std::string out(text.substr(0, cut));
    out += kMark;
    return out;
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

namespace {
void lower_ascii_letters(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}
}  // namespace

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        lower_ascii_letters(out);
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

struct LowerMapped::Impl {
    icu::Edits edits;
    std::size_t source_size = 0;
};

LowerMapped::LowerMapped(std::string_view text) {
    if (is_ascii(text)) {
        lower_.assign(text);
        lower_ascii_letters(lower_);
        return;
    }
    const std::string valid = is_valid(text) ? std::string(text) : sanitize(text);
    if (valid.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        auto impl = std::make_unique<Impl>();
        impl->source_size = valid.size();
        lower_.reserve(valid.size() + valid.size() / 4);
        icu::StringByteSink<std::string> sink(&lower_);
        UErrorCode status = U_ZERO_ERROR;
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                                  &impl->edits, status);
        if (U_SUCCESS(status)) {
            impl_ = std::move(impl);
            return;
        }
    }
    // As in to_lower(): ASCII letters only, which keeps every offset.
    lower_ = valid;
    lower_ascii_letters(lower_);
}

LowerMapped::~LowerMapped() = default;

std::size_t LowerMapped::source_offset(std::size_t offset, bool towards_end) const {
    const auto* p = reinterpret_cast<const unsigned char*>(lower_.data());
    // Inside an unchanged stretch the copy's bytes are the input's: a boundary of one is one of the other.
    auto snap = [&](std::size_t d) {
        while (d > 0 && d < lower_.size() && (p[d] & 0xC0) == 0x80) towards_end ? ++d : --d;
        return d;
    };
    if (!impl_) return snap(std::min(offset, lower_.size()));
    if (offset >= lower_.size()) return impl_->source_size;
    icu::Edits::Iterator it = impl_->edits.getFineIterator();
    UErrorCode status = U_ZERO_ERROR;
    if (!it.findDestinationIndex(static_cast<int32_t>(offset), status) || U_FAILURE(status)) return impl_->source_size;
    const auto dest = static_cast<std::size_t>(it.destinationIndex());
    const auto src = static_cast<std::size_t>(it.sourceIndex());
    if (!it.hasChange()) return src + (snap(offset) - dest);
    if (offset == dest) return src;
    return towards_end ? src + static_cast<std::size_t>(it.oldLength()) : src;
}

std::size_t LowerMapped::lower_offset(std::size_t source) const {
    if (!impl_) return std::min(source, lower_.size());
    if (source >= impl_->source_size) return lower_.size();
    icu::Edits::Iterator it = impl_->edits.getFineIterator();
    UErrorCode status = U_ZERO_ERROR;
    const int32_t d = it.destinationIndexFromSourceIndex(static_cast<int32_t>(source), status);
    if (U_FAILURE(status) || d < 0) return lower_.size();
    return std::min(static_cast<std::size_t>(d), lower_.size());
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

bool is_white_space(char32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t first = 0;
    size_t bad = 0;
    while (first < text.size()) {
        const size_t len = sequence(p + first, text.size() - first, bad);
        if (len == 0 || !is_white_space(code_point(p + first, len))) break;
        first += len;
    }
    size_t last = text.size();
    while (last > first) {
        // The start of the last sequence: at most three continuation bytes back.
        size_t start = last - 1;
        while (start > first && last - start < 4 && (p[start] & 0xC0) == 0x80) --start;
        const size_t len = sequence(p + start, last - start, bad);
        if (len != last - start || !is_white_space(code_point(p + start, len))) break;
        last = start;
    }
    return text.substr(first, last - first);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t start = 0;
    bool in_piece = false;
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        bool space;
        if (p[i] < 0x80) {
            space = is_white_space(p[i]);
        } else {
            size_t bad = 0;
            len = sequence(p + i, n - i, bad);
            if (len == 0) {
                len = bad;
                space = false;
            } else {
                space = is_white_space(code_point(p + i, len));
            }
        }
        if (space && in_piece) {
            out.push_back(text.substr(start, i - start));
            in_piece = false;
        } else if (!space && !in_piece) {
            start = i;
            in_piece = true;
        }
        i += len;
    }
    if (in_piece) out.push_back(text.substr(start));
    return out;
}

}  // namespace hv::utf8
