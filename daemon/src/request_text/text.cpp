#include "request_text/text.hpp"

#include "common/mask.hpp"
#include "common/utf8.hpp"

namespace hv::ssl_sniff {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool text_is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string truncate_str(std::string_view text) {
    if (text.size() <= kPromptMaxBytes) return std::string(text);
    // A key the cut falls into keeps no more than its first characters: the text is masked later.
    const size_t cut = mask::clear_cut(text, floor_char_boundary(text, kPromptMaxBytes));
    std::string out;
    out.reserve(cut + kEllipsis.size());
    out.append(text.substr(0, cut));
    out.append(kEllipsis);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t decode_utf8(std::string_view bytes, char32_t& cp) {
    if (bytes.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = p[k];
        if (k == 1 ? (c < lo || c > hi) : !text_is_continuation(c)) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

size_t floor_char_boundary(std::string_view bytes, size_t pos) {
    if (pos >= bytes.size()) return bytes.size();
    size_t cut = pos;
    // A well-formed sequence has at most three continuation bytes; past that the bytes are not
    // UTF-8 anyway and any position will do.
    while (cut > 0 && pos - cut < 3 && text_is_continuation(static_cast<unsigned char>(bytes[cut]))) --cut;
    if (text_is_continuation(static_cast<unsigned char>(bytes[cut])) && cut > 0) return pos;
    return cut;
}

namespace {
constexpr size_t kPromptPreviewLength = 80;
}  // namespace

std::string prompt_preview_bytes(std::string_view prompt) {
    return mask::mask_first_bytes(prompt, kPromptPreviewLength);
}

std::string prompt_preview_chars(std::string_view prompt) {
    return mask::mask_first_chars(prompt, kPromptPreviewLength);
}

}  // namespace hv::ssl_sniff
