#include "view.hpp"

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

void append_hex_escape(std::string& out, unsigned cp) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out += "\\u{";
    if (cp >= 16) out += kHexDigits[cp >> 4];
    out += kHexDigits[cp & 15];
    out += '}';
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
    std::string valid;
    if (!utf8::is_valid(text)) {
        valid = utf8::sanitize(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) {
            append_hex_escape(out, b);
        } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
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

// A dump with DEL and the C1 controls escaped as well (nlohmann escapes only the C0 ones).
std::string escaped_dump(const Json& v, int indent) {
    const std::string dumped = v.dump(indent, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        const auto b = static_cast<unsigned char>(dumped[i]);
        // The dump is valid UTF-8 and these bytes only occur inside strings.
        if (b == 0x7f) {
            out += "\\u007f";
        } else if (b == 0xc2 && i + 1 < dumped.size() && static_cast<unsigned char>(dumped[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(dumped[i + 1]) <= 0x9f) {
            static constexpr char kHexDigits[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(dumped[i + 1]);
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
            ++i;
        } else {
            out += dumped[i];
        }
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
