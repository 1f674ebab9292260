#pragma once
// The access-control list's policy actions, shared by the socket's "update_policy" request and
// the HTTP policy route. Refusing dangerous paths, the kernel file block and the audit entry are
// the route's own work around this call.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "policy/acl.hpp"

namespace hv::policy {

struct PolicyUpdateOutcome {
    bool known = false;     // false: the action name is not one of ours and nothing changed
    std::string message;    // "File '/x' blocked", "Enforce mode set to true", "Unknown action: x"
    json::Value audit_value;  // the text argument, or the boolean one for the switches
};

// Runs one action on the engine. `value` is read as a text (T: the value when it is a JSON string,
// else "") for the block and unblock actions, and as a switch (B: true only for the JSON literal
// true) for "set_enforce" and the feature switches, which change nothing here.
PolicyUpdateOutcome apply_policy_update(AclEngine& acl, std::string_view action, const json::Value& value);
// The outcome apply_policy_update would give, without changing anything: what an audit entry
// written before the change records.
PolicyUpdateOutcome describe_policy_update(std::string_view action, const json::Value& value);

}  // namespace hv::policy
