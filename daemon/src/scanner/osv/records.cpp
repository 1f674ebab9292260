#include <charconv>
#include <cmath>
#include <cstdlib>

#include "scanner/osv/osv.hpp"

namespace hv::scanner::osv {

std::string_view osv_name(Ecosystem e) { return json::name_of(e); }

OsvQuery query_for(const PackageInstall& package) {
    return OsvQuery{OsvPackage{package.name, std::string(osv_name(package.ecosystem))}, package.version};
}

std::expected<OsvResponse, std::string> parse_response(std::string_view body) {
    auto r = json::from_json<OsvResponse>(body);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::vector<std::string> collect_cve_ids(const std::vector<OsvVulnerability>& vulns) {
    std::vector<std::string> out;
    for (const auto& v : vulns) {
        for (const auto& a : v.aliases) {
            if (a.starts_with("CVE-")) {
                out.push_back(a);
                break;
            }
        }
    }
    return out;
}

namespace {

// A score text read whole as a decimal number ("7.5", "+9", "1e1", "inf", "NaN"), or none.
std::optional<float> rec_parse_score(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    float v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a float: the overflowed or underflowed value, as strtof gives it.
        const std::string copy(s);
        return std::strtof(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<float> VulnCheckResult::highest_severity() const {
    std::optional<float> best;
    for (const auto& v : vulns) {
        for (const auto& s : v.severity) {
            if (s.type != "CVSS_V3" && s.type != "CVSS_V4") continue;
            const auto score = rec_parse_score(s.score);
            if (!score) continue;
            best = best ? std::fmax(*best, *score) : *score;
        }
    }
    return best;
}

std::string VulnCheckResult::summary() const {
    std::string out = package.name + "@" + (package.version ? *package.version : std::string("latest"));
    if (vulns.empty()) return out + ": clean";
    std::vector<std::string> ids = collect_cve_ids(vulns);
    if (ids.empty())
        for (const auto& v : vulns) ids.push_back(v.id);
    out += ": " + std::to_string(vulns.size()) + " vuln(s) [";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += ids[i];
    }
    return out + "]";
}

std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(" + json::debug_quote(*v) + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json::debug_quote(items[i]);
    }
    return out + "]";
}

}  // namespace hv::scanner::osv
