#include "api/routes/helpers.hpp"

#include "api/routes/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::api::routes {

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

std::vector<policy::IntentRule> intent_rule_list(const policy::IntentAwarePolicy::Rules& rules) {
    std::vector<policy::IntentRule> out;
    out.reserve(rules.size());
    for (const auto& [category, rule] : rules) out.push_back(rule);
    return out;
}

std::vector<containment::ContainedSessionInfo> contained_session_rows(const containment::ContainedSessions& sessions) {
    std::vector<containment::ContainedSessionInfo> out;
    out.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.push_back(containment::ContainedSessionInfo::of(s));
    return out;
}

}  // namespace hv::api::routes
