#include "common/json.hpp"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>


namespace hv::json {

// ---------------------------------------------------------------------------------------
// Errors

std::string ReadError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------
// Writer

namespace {
const char kHex[] = "0123456789abcdef";
}

void escape_into(std::string& out, std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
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
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

namespace {

// Lays out the shortest digits of a float (`sci`, as std::to_chars writes them in scientific
// form) the way the writer shows numbers: plain decimals for 10^min_exp10 <= |v| < 10^max_int_digits,
// exponent form beyond.
std::string layout_float(std::string_view sci, long max_int_digits, long min_exp10) {
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    long length = static_cast<long>(digits.size());
    long kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    long k = kk - length;
    if (0 <= k && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(kk));
    } else if (min_exp10 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out.push_back('e');
        out += std::to_string(kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_f64(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return layout_float(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), 16, -5);
}

std::string format_f32(float v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return layout_float(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), 13, -6);
}

void Writer::u64(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    first_ = false;
}

void Writer::i64(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    first_ = false;
}

void Writer::f64(double v) {
    out_ += format_f64(v);
    first_ = false;
}

void Writer::f32(float v) {
    out_ += widen_f32_ ? format_f64(static_cast<double>(v)) : format_f32(v);
    first_ = false;
}

void Writer::string(std::string_view s) {
    out_.push_back('"');
    escape_into(out_, s);
    out_.push_back('"');
    first_ = false;
}

void Writer::key(std::string_view name) {
    if (!first_) out_.push_back(',');
    out_.push_back('"');
    escape_into(out_, name);
    out_ += "\":";
    first_ = true;
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        case Value::value_t::binary: null(); break;
        case Value::value_t::boolean: boolean(v.get<bool>()); break;
        case Value::value_t::number_integer: i64(v.get<int64_t>()); break;
        case Value::value_t::number_unsigned: u64(v.get<uint64_t>()); break;
        case Value::value_t::number_float: f64(v.get<double>()); break;
        case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Value::value_t::array:
            begin_array();
            for (const auto& e : v) {
                element();
                value(e);
            }
            end_array();
            break;
        case Value::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            break;
    }
}

std::string dump(const Value& v) {
    std::string out;
    Writer w(out);
    w.value(v);
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------------------------------
// Content

Content::Content() = default;

std::string Content::unexpected() const {
    switch (kind) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
        case Kind::U64: return "integer `" + std::to_string(u) + "`";
        case Kind::I64: return "integer `" + std::to_string(i) + "`";
        case Kind::F64: return "floating point `" + format_f64(f) + "`";
        case Kind::String: return "string " + debug_quote(s);
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
    }
    return "value";
}

Value Content::to_value() const {
    switch (kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return b;
        case Kind::U64: return u;
        case Kind::I64: return i;
        case Kind::F64: return f;
        case Kind::String: return s;
        case Kind::Seq: {
            Value a = Value::array();
            for (const auto& e : seq) a.push_back(e.to_value());
            return a;
        }
        case Kind::Map: {
            Value o = Value::object();
            for (const auto& [k, v] : map) o[k] = v.to_value();
            return o;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {
// Strict UTF-8 validity (no overlongs, no surrogates, at most U+10FFFF).
bool utf8_valid(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp = 0;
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
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string one_of(const std::string_view* names, size_t n) {
    std::string s;
    auto tick = [&](std::string_view name) {
        s.push_back('`');
        s.append(name.data(), name.size());
        s.push_back('`');
    };
    if (n == 1) {
        tick(names[0]);
    } else if (n == 2) {
        tick(names[0]);
        s.append(" or ");
        tick(names[1]);
    } else {
        s.append("one of ");
        for (size_t i = 0; i < n; ++i) {
            if (i) s.append(", ");
            tick(names[i]);
        }
    }
    return s;
}

Reader::Reader(std::string_view input) : in_(input) {}

bool Reader::fail_pos(std::string message, size_t pos) {
    if (failed_) return false;
    failed_ = true;
    error_.message = std::move(message);
    size_t line = 1, col = 0;
    for (size_t k = 0; k < pos && k < in_.size(); ++k) {
        if (in_[k] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    error_.line = line;
    error_.column = col;
    return false;
}

bool Reader::fail_at(std::string message) { return fail_pos(std::move(message), i_); }
bool Reader::fail_peek(std::string message) { return fail_pos(std::move(message), std::min(in_.size(), i_ + 1)); }
bool Reader::fail_nopos(std::string message) {
    if (failed_) return false;
    failed_ = true;
    error_.message = std::move(message);
    error_.line = error_.column = 0;
    return false;
}

int Reader::peek() {
    while (i_ < in_.size() && is_ws(in_[i_])) ++i_;
    return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1;
}

bool Reader::finish() {
    if (failed_) return false;
    if (peek() != -1) return fail_peek("trailing characters");
    return true;
}

bool Reader::parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (i_ >= in_.size()) return fail_at("EOF while parsing a value");
        char c = in_[i_++];
        if (c != *p) return fail_at("expected ident");
    }
    return true;
}

bool Reader::parse_number(Number& n) {
    size_t start = i_;
    bool neg = false;
    if (i_ < in_.size() && in_[i_] == '-') {
        neg = true;
        ++i_;
    }
    if (i_ >= in_.size()) return fail_at("EOF while parsing a value");
    char c = in_[i_++];
    uint64_t mant = 0;
    bool overflow = false;
    if (c == '0') {
        if (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        mant = static_cast<uint64_t>(c - '0');
        while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') {
            unsigned d = static_cast<unsigned>(in_[i_] - '0');
            if (mant > (UINT64_MAX - d) / 10) overflow = true;
            else mant = mant * 10 + d;
            ++i_;
        }
    } else {
        return fail_at("invalid number");
    }
    bool is_float = overflow;
    if (i_ < in_.size() && in_[i_] == '.') {
        ++i_;
        bool digit = false;
        while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') {
            ++i_;
            digit = true;
        }
        if (!digit) {
            if (i_ < in_.size()) return fail_peek("invalid number");
            return fail_peek("EOF while parsing a value");
        }
        is_float = true;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
        ++i_;
        if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
        if (i_ >= in_.size()) return fail_at("EOF while parsing a value");
        char d = in_[i_++];
        if (d < '0' || d > '9') return fail_at("invalid number");
        while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
        is_float = true;
    }
    if (!is_float) {
        if (!neg) {
            n.kind = Num::U64;
            n.u = mant;
            return true;
        }
        if (mant != 0 && mant <= (uint64_t(1) << 63)) {
            n.kind = Num::I64;
            n.i = mant == (uint64_t(1) << 63) ? INT64_MIN : -static_cast<int64_t>(mant);
            return true;
        }
        // "-0" and magnitudes beyond 64 bits are floating point
    }
    std::string text(in_.substr(start, i_ - start));
    errno = 0;
    char* end = nullptr;
    double f = std::strtod(text.c_str(), &end);
    if (std::isinf(f)) return fail_at("number out of range");
    n.kind = Num::F64;
    n.f = f;
    return true;
}

namespace {
// True when none of the 8 bytes at `p` is a quote, a backslash, a control character or a byte
// of 0x80 and above. The zero-byte tests are exact for words whose bytes are all below 0x80,
// and a word with a high byte fails on that alone.
bool plain_ascii_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    const uint64_t quote = (q - kOnes) & ~q & kHigh;
    const uint64_t backslash = (b - kOnes) & ~b & kHigh;
    return ((w & kHigh) | below_space | quote | backslash) == 0;
}
}  // namespace

bool Reader::parse_string_raw(std::string& out, bool validate) {
    out.clear();
    ++i_;  // opening quote
    bool ascii = true;
    while (true) {
        size_t start = i_;
        // Eight bytes at a time while none of them ends the run or is outside printable ASCII.
        while (i_ + 8 <= in_.size() && plain_ascii_word(in_.data() + i_)) i_ += 8;
        while (i_ < in_.size()) {
            unsigned char c = static_cast<unsigned char>(in_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) ascii = false;
            ++i_;
        }
        out.append(in_.data() + start, i_ - start);
        if (i_ >= in_.size()) return fail_at("EOF while parsing a string");
        char c = in_[i_];
        if (c == '"') {
            ++i_;
            if (validate && !ascii && !utf8_valid(out)) return fail_at("invalid unicode code point");
            return true;
        }
        if (c != '\\') {
            ++i_;
            return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++i_;
        if (i_ >= in_.size()) return fail_at("EOF while parsing a string");
        char e = in_[i_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto hex4 = [&](uint32_t& v) -> bool {
                    if (i_ + 4 > in_.size()) {
                        i_ = in_.size();
                        return fail_at("EOF while parsing a string");
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hexval(in_[i_++]);
                        if (h < 0) return fail_at("invalid escape");
                        v = (v << 4) | static_cast<uint32_t>(h);
                    }
                    return true;
                };
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char want : {'\\', 'u'}) {
                        if (i_ >= in_.size()) return fail_at("EOF while parsing a string");
                        if (in_[i_++] != want) return fail_at("unexpected end of hex escape");
                    }
                    uint32_t lo = 0;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return fail_at("invalid escape");
        }
    }
}

bool Reader::fail_invalid_type(std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    std::string found;
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            found = "unit value";
            break;
        case 't':
            ++i_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string s;
            if (!parse_string_raw(s)) return false;
            found = "string " + debug_quote(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!parse_number(n)) return false;
                if (n.kind == Num::U64) found = "integer `" + std::to_string(n.u) + "`";
                else if (n.kind == Num::I64) found = "integer `" + std::to_string(n.i) + "`";
                else found = "floating point `" + format_f64(n.f) + "`";
            } else {
                return fail_peek("expected value");
            }
    }
    return fail_at("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_int(int64_t n, std::string_view expected) {
    return fail_at("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected));
}
bool Reader::fail_invalid_uint(uint64_t n, std::string_view expected) {
    return fail_at("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected));
}

bool Reader::fail_unknown_variant(std::string_view got, const std::string_view* names, size_t n) {
    if (n == 0) return fail_at("unknown variant `" + std::string(got) + "`, there are no variants");
    return fail_at("unknown variant `" + std::string(got) + "`, expected " + one_of(names, n));
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    if (c == '"') return parse_string_raw(out);
    return fail_invalid_type(expected);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    if (c == 't') {
        ++i_;
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++i_;
        out = false;
        return parse_ident("alse");
    }
    return fail_invalid_type(expected);
}

bool Reader::read_uint(uint64_t& out, uint64_t max, std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Num::U64) {
            if (n.u > max) return fail_invalid_uint(n.u, expected);
            out = n.u;
            return true;
        }
        if (n.kind == Num::I64) return fail_invalid_int(n.i, expected);
        return fail_at("invalid type: floating point `" + format_f64(n.f) + "`, expected " + std::string(expected));
    }
    return fail_invalid_type(expected);
}

bool Reader::read_int(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Num::U64) {
            if (n.u > static_cast<uint64_t>(max)) return fail_invalid_uint(n.u, expected);
            out = static_cast<int64_t>(n.u);
            return true;
        }
        if (n.kind == Num::I64) {
            if (n.i < min || n.i > max) return fail_invalid_int(n.i, expected);
            out = n.i;
            return true;
        }
        return fail_at("invalid type: floating point `" + format_f64(n.f) + "`, expected " + std::string(expected));
    }
    return fail_invalid_type(expected);
}

bool Reader::read_f64(double& out, std::string_view expected) {
    if (failed_) return false;
    int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        out = n.kind == Num::U64 ? static_cast<double>(n.u) : n.kind == Num::I64 ? static_cast<double>(n.i) : n.f;
        return true;
    }
    return fail_invalid_type(expected);
}

bool Reader::read_null_if_present(bool& is_null) {
    if (failed_) return false;
    is_null = false;
    if (peek() == 'n') {
        ++i_;
        if (!parse_ident("ull")) return false;
        is_null = true;
    }
    return true;
}

bool Reader::enter_object() {
    if (failed_) return false;
    if (peek() != '{') return fail_invalid_type("map");
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    first_[static_cast<size_t>(128 - depth_left_)] = true;
    return true;
}

bool Reader::enter_array() {
    if (failed_) return false;
    if (peek() != '[') return fail_invalid_type("a sequence");
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    first_[static_cast<size_t>(128 - depth_left_)] = true;
    return true;
}

int Reader::next_key(std::string& key) {
    if (failed_) return -1;
    size_t d = static_cast<size_t>(128 - depth_left_);
    int c = peek();
    if (c == '}') return 0;
    if (c == ',' && !first_[d]) {
        ++i_;
        c = peek();
    } else if (c == -1) {
        fail_peek("EOF while parsing an object");
        return -1;
    } else if (first_[d]) {
        first_[d] = false;
    } else {
        fail_peek("expected `,` or `}`");
        return -1;
    }
    if (c == '"') return parse_string_raw(key) ? 1 : -1;
    if (c == '}') fail_peek("trailing comma");
    else if (c == -1) fail_peek("EOF while parsing a value");
    else fail_peek("key must be a string");
    return -1;
}

bool Reader::colon() {
    if (failed_) return false;
    int c = peek();
    if (c == ':') {
        ++i_;
        return true;
    }
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

bool Reader::leave_object() {
    if (failed_) return false;
    int c = peek();
    if (c == '}') {
        ++i_;
        ++depth_left_;
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

int Reader::next_element() {
    if (failed_) return -1;
    size_t d = static_cast<size_t>(128 - depth_left_);
    int c = peek();
    if (c == ']') return 0;
    if (c == ',' && !first_[d]) {
        ++i_;
        c = peek();
    } else if (c == -1) {
        fail_peek("EOF while parsing a list");
        return -1;
    } else if (first_[d]) {
        first_[d] = false;
    } else {
        fail_peek("expected `,` or `]`");
        return -1;
    }
    if (c == ']') {
        fail_peek("trailing comma");
        return -1;
    }
    if (c == -1) {
        fail_peek("EOF while parsing a value");
        return -1;
    }
    return 1;
}

bool Reader::leave_array() {
    if (failed_) return false;
    int c = peek();
    if (c == ']') {
        ++i_;
        ++depth_left_;
        return true;
    }
    if (c == ',') {
        ++i_;
        if (peek() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c == -1) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

bool Reader::fail_duplicate(std::string_view name) {
    peek();
    return fail_at("duplicate field `" + std::string(name) + "`");
}

template <class Sink>
bool Reader::parse_any(Sink& out) {
    if (failed_) return false;
    int c = peek();
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            if constexpr (std::is_same_v<Sink, Value>) out = nullptr;
            if constexpr (std::is_same_v<Sink, Content>) out.kind = Content::Kind::Null;
            return true;
        case 't':
        case 'f': {
            ++i_;
            if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
            if constexpr (std::is_same_v<Sink, Value>) out = (c == 't');
            if constexpr (std::is_same_v<Sink, Content>) {
                out.kind = Content::Kind::Bool;
                out.b = (c == 't');
            }
            return true;
        }
        case '"': {
            std::string s;
            if (!parse_string_raw(s)) return false;
            if constexpr (std::is_same_v<Sink, Value>) out = std::move(s);
            if constexpr (std::is_same_v<Sink, Content>) {
                out.kind = Content::Kind::String;
                out.s = std::move(s);
            }
            return true;
        }
        case '[': {
            if (!enter_array()) return false;
            if constexpr (std::is_same_v<Sink, Value>) out = Value::array();
            if constexpr (std::is_same_v<Sink, Content>) out.kind = Content::Kind::Seq;
            while (true) {
                int k = next_element();
                if (k < 0) return false;
                if (k == 0) break;
                Sink e{};
                if (!parse_any(e)) return false;
                if constexpr (std::is_same_v<Sink, Value>) out.push_back(std::move(e));
                if constexpr (std::is_same_v<Sink, Content>) out.seq.push_back(std::move(e));
            }
            return leave_array();
        }
        case '{': {
            if (!enter_object()) return false;
            if constexpr (std::is_same_v<Sink, Value>) out = Value::object();
            if constexpr (std::is_same_v<Sink, Content>) out.kind = Content::Kind::Map;
            std::string key;
            // The DOM's object is a vector searched from the front: past a few members the
            // names seen are also kept in a hash set, so that a large object reads in linear time.
            constexpr size_t kLinearMembers = 16;
            [[maybe_unused]] std::unordered_set<std::string> names;
            while (true) {
                int k = next_key(key);
                if (k < 0) return false;
                if (k == 0) break;
                [[maybe_unused]] bool known = false;
                if constexpr (std::is_same_v<Sink, Value>) {
                    const auto& obj = *out.template get_ptr<const Value::object_t*>();
                    if (obj.size() <= kLinearMembers) {
                        for (const auto& kv : obj) known |= kv.first == key;
                    } else {
                        known = names.count(key) != 0;
                    }
                    if (known && reject_duplicates_) return fail_duplicate(key);
                }
                if (!colon()) return false;
                Sink e{};
                if (!parse_any(e)) return false;
                if constexpr (std::is_same_v<Sink, Value>) {
                    auto& obj = *out.template get_ptr<Value::object_t*>();
                    if (known) {
                        out[key] = std::move(e);
                    } else {
                        obj.emplace_back(key, std::move(e));
                        if (obj.size() > kLinearMembers) {
                            if (names.empty())
                                for (const auto& kv : obj) names.insert(kv.first);
                            else
                                names.insert(key);
                        }
                    }
                }
                if constexpr (std::is_same_v<Sink, Content>) out.map.emplace_back(std::move(key), std::move(e));
            }
            return leave_object();
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!parse_number(n)) return false;
                if constexpr (std::is_same_v<Sink, Value>) {
                    if (n.kind == Num::U64) out = n.u;
                    else if (n.kind == Num::I64) out = n.i;
                    else out = n.f;
                }
                if constexpr (std::is_same_v<Sink, Content>) {
                    if (n.kind == Num::U64) {
                        out.kind = Content::Kind::U64;
                        out.u = n.u;
                    } else if (n.kind == Num::I64) {
                        out.kind = Content::Kind::I64;
                        out.i = n.i;
                    } else {
                        out.kind = Content::Kind::F64;
                        out.f = n.f;
                    }
                }
                return true;
            }
            return fail_peek("expected value");
    }
}

bool Reader::skip_scalar() {
    int c = peek();
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n': ++i_; return parse_ident("ull");
        case 't': ++i_; return parse_ident("rue");
        case 'f': ++i_; return parse_ident("alse");
        case '"': {
            std::string s;
            return parse_string_raw(s, false);
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                return parse_number(n);
            }
            return fail_peek("expected value");
    }
}

// Skipped values count towards the nesting limit like read ones; they are walked with an
// explicit stack (no recursion), which the limit keeps small.
bool Reader::skip_value() {
    if (failed_) return false;
    struct Frame {
        bool object;
        bool first;
    };
    std::vector<Frame> stack;
    bool need_value = true;
    std::string key;
    while (true) {
        if (need_value) {
            int c = peek();
            if (c == '[' || c == '{') {
                if (static_cast<size_t>(depth_left_) <= stack.size() + 1) return fail_peek("recursion limit exceeded");
                ++i_;
                stack.push_back({c == '{', true});
            } else {
                if (!skip_scalar()) return false;
                if (stack.empty()) return true;
            }
            need_value = false;
        }
        Frame& f = stack.back();
        int c = peek();
        if (c == (f.object ? '}' : ']')) {
            ++i_;
            stack.pop_back();
            if (stack.empty()) return true;
            continue;
        }
        if (c == ',' && !f.first) {
            ++i_;
            c = peek();
        } else if (c == -1) {
            return fail_peek(f.object ? "EOF while parsing an object" : "EOF while parsing a list");
        } else if (f.first) {
            f.first = false;
        } else {
            return fail_peek(f.object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        if (f.object) {
            if (c == '"') {
                if (!parse_string_raw(key, false) || !colon()) return false;
            } else if (c == '}') {
                return fail_peek("trailing comma");
            } else if (c == -1) {
                return fail_peek("EOF while parsing a value");
            } else {
                return fail_peek("key must be a string");
            }
        } else {
            if (c == ']') return fail_peek("trailing comma");
            if (c == -1) return fail_peek("EOF while parsing a value");
        }
        need_value = true;
    }
}
bool Reader::read_value(Value& out) { return parse_any(out); }
bool Reader::read_content(Content& out) { return parse_any(out); }

ReadResult<Value> parse(std::string_view text) { return parse(text, Duplicates::LastWins); }

ReadResult<Value> parse(std::string_view text, Duplicates duplicates) {
    Reader r(text);
    if (duplicates == Duplicates::Reject) r.reject_duplicate_members();
    Value v;
    if (!r.read_value(v) || !r.finish()) return std::unexpected(r.take_error());
    return v;
}

// ---------------------------------------------------------------------------------------
// Enumerations, records, times

bool read_enum_index(Reader& r, const std::string_view* names, size_t n, size_t& out) {
    if (r.failed()) return false;
    int c = r.peek();
    auto lookup = [&](const std::string& s) -> bool {
        for (size_t k = 0; k < n; ++k)
            if (names[k] == s) {
                out = k;
                return true;
            }
        return r.fail_unknown_variant(s, names, n);
    };
    if (c == '"') {
        std::string s;
        return r.read_string(s) && lookup(s);
    }
    if (c == '{') {
        if (!r.enter_object()) return false;
        int p = r.peek();
        if (p != '"') return r.fail_invalid_type("variant identifier");
        std::string s;
        if (!r.read_string(s) || !lookup(s) || !r.colon()) return false;
        bool is_null = false;
        if (!r.read_null_if_present(is_null)) return false;
        if (!is_null) return r.fail_invalid_type("unit");
        int e = r.peek();
        if (e == '}') return r.leave_object();
        if (e == -1) return r.fail_at("EOF while parsing an object");
        return r.fail_at("expected value");
    }
    // A value of another kind is a data error, like a text that names no variant.
    return r.fail_invalid_type("string or map");
}

namespace detail {

bool fail_unknown_field(Reader& r, std::string_view got, const std::string_view* names, size_t n) {
    r.peek();
    if (n == 0) return r.fail_at("unknown field `" + std::string(got) + "`, there are no fields");
    return r.fail_at("unknown field `" + std::string(got) + "`, expected " + one_of(names, n));
}

bool fail_short_record(Reader& r, size_t n, std::string_view record, size_t count) {
    return r.fail_at("invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
                     std::to_string(count) + (count == 1 ? " element" : " elements"));
}

}  // namespace detail

bool Codec<time::Timestamp>::read(Reader& r, time::Timestamp& t) {
    if (r.failed()) return false;
    if (r.peek() != '"') return r.fail_invalid_type("a formatted date and time string or a unix timestamp");
    std::string s;
    if (!r.read_string(s)) return false;
    auto p = time::parse_rfc3339(s);
    if (!p) return r.fail_at(p.error());
    t = *p;
    return true;
}

}  // namespace hv::json
