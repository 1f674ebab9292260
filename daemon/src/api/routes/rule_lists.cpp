#include "api/routes/rule_lists.hpp"

#include <algorithm>

namespace hv::api::routes {

void drop_same_quick_rule(std::vector<identity::QuickRule>& rules, std::string_view target, std::string_view scope) {
    std::erase_if(rules, [&](const identity::QuickRule& r) { return r.target == target && r.scope == scope; });
}

std::vector<std::string_view> allow_rule_patterns(const std::vector<identity::FileAccessRule>& rules) {
    std::vector<std::string_view> out;
    for (const auto& r : rules)
        if (r.action == "allow" && !r.pattern.empty()) out.emplace_back(r.pattern);
    return out;
}

std::vector<std::string_view> dir_block_patterns(const std::vector<identity::FileAccessRule>& rules) {
    std::vector<std::string_view> out;
    for (const auto& r : rules)
        if (r.action == "block" && r.description && r.description->find("[dir-block]") != std::string::npos)
            out.emplace_back(r.pattern);
    return out;
}

}  // namespace hv::api::routes
