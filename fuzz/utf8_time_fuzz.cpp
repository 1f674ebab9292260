// UTF-8 repair, lower-casing and the RFC 3339 reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "common/utf8.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void append_cp(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// An independent decoder with the same replacement practice (the WHATWG Encoding
// Standard's UTF-8 decoder), as the oracle for sanitize().
std::string reference_sanitize(std::string_view in) {
    std::string out;
    uint32_t cp = 0;
    int needed = 0, seen = 0;
    unsigned lower = 0x80, upper = 0xBF;
    size_t i = 0;
    while (i < in.size()) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1, cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2, cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3, cp = b & 0x07;
            } else {
                out += hv::utf8::kReplacement;
            }
            continue;
        }
        if (b < lower || b > upper) {  // the byte is looked at again as a start byte
            cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
            out += hv::utf8::kReplacement;
            continue;
        }
        ++i;
        lower = 0x80, upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_cp(out, cp);
            cp = 0, needed = 0, seen = 0;
        }
    }
    if (needed) out += hv::utf8::kReplacement;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const bool valid = hv::utf8::is_valid(in);
    const size_t prefix = hv::utf8::valid_prefix(in);
    check(valid == (prefix == size));
    const std::string clean = hv::utf8::sanitize(in);
    check(clean == reference_sanitize(in));
    check(hv::utf8::is_valid(clean));
    check(valid == (clean == in));
    check(std::string_view(clean).substr(0, prefix) == in.substr(0, prefix));
    check(hv::utf8::sanitize(clean) == clean);

    const std::string lower = hv::utf8::to_lower(in);
    check(hv::utf8::is_valid(lower));
    if (hv::utf8::is_ascii(in)) check(lower.size() == size);

    auto t = hv::time::parse_rfc3339(in);
    if (t) {
        auto z = hv::time::parse_rfc3339(hv::time::format_z(*t));
        check(z && *z == *t);
        auto off = hv::time::parse_rfc3339(hv::time::format_offset(*t));
        check(off && *off == *t);
    } else {
        check(!t.error().empty());
    }
    return 0;
}
