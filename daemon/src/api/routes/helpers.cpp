#include "api/routes/helpers.hpp"

#include "api/routes/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::api::routes {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<std::string> parse_kind_filter(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const size_t comma = text.find(',');
        out.push_back(utf8::to_lower(procfs::trim_unicode(text.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::string form_decode(std::string_view component) {
    std::string raw;
    raw.reserve(component.size());
    for (size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if (c == '+') {
            raw.push_back(' ');
        } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
                   hex_value(component[i + 2]) >= 0) {
            raw.push_back(static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2])));
            i += 2;
        } else {
            raw.push_back(c);
        }
    }
    return utf8::sanitize(raw);
}

std::expected<uint64_t, std::string> parse_query_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        if (digits.size() == 1) return std::unexpected("invalid digit found in string");
        digits.remove_prefix(1);
    }
    uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (!overflow && v > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) return std::unexpected("number too large to fit in target type");
    return v;
}

std::expected<AuditQuery, std::string> parse_audit_query(std::string_view query) {
    // Pairs are taken in order, so the first problem met is the one reported.
    AuditQuery q;
    bool seen = false;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) != "limit") continue;
        if (seen) return std::unexpected("duplicate field `limit`");
        seen = true;
        auto n = parse_query_u64(form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
        if (!n) return std::unexpected(n.error());
        q.limit = *n;
    }
    return q;
}

}  // namespace hv::api::routes
