#pragma once
// List operations of the quick-action and file-access-rule routes.
#include <string_view>
#include <vector>

#include "identity/rules.hpp"

namespace hv::api::routes {

// Removes, in place, every rule whose target and scope equal these (byte for byte); the rest
// keep their order.
void drop_same_quick_rule(std::vector<identity::QuickRule>& rules, std::string_view target, std::string_view scope);

// The non-empty patterns of the "allow" rules, in rule order. Views into `rules`.
std::vector<std::string_view> allow_rule_patterns(const std::vector<identity::FileAccessRule>& rules);

// The patterns of the "block" rules whose description holds "[dir-block]", in rule order (an
// empty pattern kept). Views into `rules`.
std::vector<std::string_view> dir_block_patterns(const std::vector<identity::FileAccessRule>& rules);

}  // namespace hv::api::routes
