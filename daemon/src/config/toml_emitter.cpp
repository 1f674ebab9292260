#include "config/toml_emitter.hpp"

#include <cstdint>
#include <limits>

namespace hv::config {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

namespace {

// Appends `s` to `out` as a TOML basic string, quotes included.
void append_toml_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace

std::string toml_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_toml_string(out, s);
    return out;
}

void TomlEmitter::header(std::string_view open, std::string_view path, std::string_view close) {
    if (!out_.empty()) out_ += '\n';
    out_ += open;
    out_ += path;
    out_ += close;
    out_ += '\n';
}

void TomlEmitter::table(std::string_view path) { header("[", path, "]"); }
void TomlEmitter::array_table(std::string_view path) { header("[[", path, "]]"); }

void TomlEmitter::line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
}

Result<void> TomlEmitter::string(std::string_view key, std::string_view value) {
    if (!valid_utf8(value)) return fail("the value of `" + std::string(key) + "` is not valid UTF-8");
    out_ += key;
    out_ += " = ";
    append_toml_string(out_, value);
    out_ += '\n';
    return {};
}

void TomlEmitter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

Result<void> TomlEmitter::integer(std::string_view key, uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail("the value of `" + std::string(key) + "` is out of range for a TOML integer");
    line(key, std::to_string(value));
    return {};
}

void TomlEmitter::empty_array(std::string_view key) { line(key, "[]"); }

}  // namespace hv::config
