#include "api/body.hpp"

#include "common/log.hpp"

namespace hv::api {
namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Checks the parameters after the media type: ( OWS ";" OWS name "=" ( token / quoted-string ) )*.
bool valid_parameters(std::string_view s) {
    std::size_t i = 0;
    auto skip_ows = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    for (;;) {
        skip_ows();
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        ++i;
        skip_ows();
        if (i == s.size()) return true;  // a trailing ";" is tolerated
        std::size_t name_start = i;
        while (i < s.size() && is_tchar(s[i])) ++i;
        if (i == name_start || i == s.size() || s[i] != '=') return false;
        ++i;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    i += 2;
                    continue;
                }
                if (s[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                ++i;
            }
            if (!closed) return false;
        } else {
            std::size_t value_start = i;
            while (i < s.size() && is_tchar(s[i])) ++i;
            if (i == value_start) return false;
        }
    }
}

void append_utf8_lossy(std::string& out, std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
}

bool valid_utf8(std::string_view s) {
    std::string tmp;
    append_utf8_lossy(tmp, s);
    return tmp.size() == s.size() && tmp == s;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes, keeping malformed ones as they are; `plus` turns "+" into a space.
std::string decode_lenient(std::string_view in, bool plus) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+' && plus) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    auto semi = value.find(';');
    std::string_view essence = trim_ows(value.substr(0, semi));
    if (semi != std::string_view::npos && !valid_parameters(value.substr(semi))) return false;
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (lower(type) != "application") return false;
    std::string sub = lower(subtype);
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Response reject(unsigned status, std::string_view kind, std::string body) {
    log::trace("rejecting request", {{"status", status}, {"rejection_type", kind}});
    return plain_text(status, body);
}

boost::asio::awaitable<Extracted<std::string>> read_json_body_text(Request& req) {
    auto ct = req.field(http::field::content_type);
    if (!ct || !is_json_content_type(*ct))
        co_return std::unexpected(reject(415, "missing_json_content_type", std::string(kExpectedJsonContentType)));
    auto body = co_await req.read_body(kMaxBodyBytes);
    if (!body) {
        if (body.error().too_large)
            co_return std::unexpected(
                reject(413, "length_limit", std::string(kBufferFailedPrefix) + std::string(kLengthLimitExceeded)));
        co_return std::unexpected(reject(400, "buffer_body", std::string(kBufferFailedPrefix) + body.error().message));
    }
    co_return std::move(*body);
}

bool is_data_error(const json::ReadError& e) {
    static constexpr std::string_view kData[] = {"missing field", "duplicate field", "invalid type", "invalid value",
                                                 "unknown variant", "invalid length", "unknown field"};
    for (auto p : kData)
        if (std::string_view(e.message).starts_with(p)) return true;
    return false;
}

Response body_rejection(const json::ReadError& e, const std::string& path) {
    std::string text = e.to_string();
    // The API names a null it did not expect "null" (the shared reader says "unit value").
    static constexpr std::string_view kUnit = "invalid type: unit value,";
    if (std::string_view(text).starts_with(kUnit)) text = "invalid type: null," + text.substr(kUnit.size());
    std::string detail = path.empty() ? text : path + ": " + text;
    if (is_data_error(e)) return reject(422, "json_data", std::string(kJsonDataPrefix) + detail);
    return reject(400, "json_syntax", std::string(kJsonSyntaxPrefix) + detail);
}

std::string body_detail::Path::render() const {
    std::string out;
    for (const auto& s : segments) {
        if (!s.empty() && s.front() == '[') out += s;
        else {
            if (!out.empty()) out.push_back('.');
            out += s;
        }
    }
    return out;
}

Extracted<json::Value> parse_json_value_body(std::string_view text) {
    json::Reader r(text);
    json::Value v;
    if (!r.read_value(v) || !r.finish()) return std::unexpected(body_rejection(r.error(), {}));
    return v;
}

boost::asio::awaitable<Extracted<json::Value>> read_json_value(Request& req) {
    auto text = co_await read_json_body_text(req);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_json_value_body(*text);
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view k = piece.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            std::string key, value;
            append_utf8_lossy(key, decode_lenient(k, true));
            append_utf8_lossy(value, decode_lenient(v, true));
            out.emplace_back(std::move(key), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

bool query_detail::parse_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& err) {
    if (s.empty()) {
        err = "cannot parse integer from empty string";
        return false;
    }
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (digits.empty()) {
        err = "invalid digit found in string";
        return false;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            err = "invalid digit found in string";
            return false;
        }
        auto d = static_cast<std::uint64_t>(c - '0');
        if (!overflow && (v > (max - d) / 10)) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) {
        err = "number too large to fit in target type";
        return false;
    }
    out = v;
    return true;
}

bool query_detail::parse_signed(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out,
                                std::string& err) {
    if (s.empty()) {
        err = "cannot parse integer from empty string";
        return false;
    }
    bool neg = s.front() == '-';
    std::string_view digits = (s.front() == '+' || neg) ? s.substr(1) : s;
    if (digits.empty()) {
        err = "invalid digit found in string";
        return false;
    }
    std::uint64_t limit = neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            err = "invalid digit found in string";
            return false;
        }
        auto d = static_cast<std::uint64_t>(c - '0');
        if (!overflow && (v > (limit - d) / 10)) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) {
        err = neg ? "number too small to fit in target type" : "number too large to fit in target type";
        return false;
    }
    out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
}

Extracted<std::string> path_param(const Request& req, std::string_view name) {
    auto raw = req.raw_param(name);
    if (!raw) return std::unexpected(plain_text(500, "No paths parameters found for matched route"));
    std::string decoded = decode_lenient(*raw, false);
    if (!valid_utf8(decoded))
        return std::unexpected(reject(400, "path", "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
    return decoded;
}

}  // namespace hv::api
