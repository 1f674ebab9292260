#include "view.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace hv::cli {
namespace {

const Json& empty_list() {
    static const Json list = Json::array();
    return list;
}

const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

void append_hex_escape(std::string& out, char32_t cp) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace

const std::string* string_member(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string text_member(const Json& v, std::string_view key, std::string_view fallback) {
    const std::string* s = string_member(v, key);
    return s != nullptr ? shown(*s) : std::string(fallback);
}

uint64_t count_member(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    if (m == nullptr) return 0;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer()) {
        int64_t n = m->get<int64_t>();
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    return 0;
}

const Json& list_member(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m != nullptr && m->is_array() ? *m : empty_list();
}

bool true_member(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f) {
            out += text[i++];
            continue;
        }
        char32_t cp = b;
        const size_t len = b < 0x80 ? 1 : utf8::next_char(text, i, cp);
        if (utf8::is_unsafe_to_show(cp))
            append_hex_escape(out, cp);
        else if (cp == 0xFFFD)
            out += utf8::kReplacement;
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

std::string pad(std::string_view text, size_t width) {
    size_t chars = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++chars;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

namespace {

// A dump with every character that utf8::is_unsafe_to_show names escaped (nlohmann escapes
// only the C0 ones): DEL, C1, the line separators and the bidirectional marks as \uXXXX.
std::string escaped_dump(const Json& v, int indent) {
    const std::string dumped = v.dump(indent, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size();) {
        const auto b = static_cast<unsigned char>(dumped[i]);
        char32_t cp = b;
        // The dump is valid UTF-8, and these characters only occur inside strings.
        const size_t len = b < 0x80 ? 1 : utf8::next_char(dumped, i, cp);
        if (cp >= 0x7f && utf8::is_unsafe_to_show(cp)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(dumped, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string pretty(const Json& v) { return escaped_dump(v, 2); }

std::string compact(const Json& v) { return escaped_dump(v, -1); }

void Printer::print(std::string_view s) {
    if (text_ != nullptr) {
        text_->append(s);
        return;
    }
    std::fwrite(s.data(), 1, s.size(), file_);
    std::fflush(file_);
}

}  // namespace hv::cli
