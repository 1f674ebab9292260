#include "policy/update.hpp"

#include <algorithm>
#include <array>

namespace hv::policy {

namespace {

std::string quoted(std::string_view head, std::string_view t, std::string_view tail) {
    std::string out(head);
    out.append(t).append(tail);
    return out;
}

constexpr std::array<std::string_view, 3> kFeatureSwitches = {"set_gliner", "set_model_armor", "set_parental_controls"};

// The action on `acl`, or only its outcome when `acl` is null.
PolicyUpdateOutcome run_policy_update(AclEngine* acl, std::string_view action, const json::Value& value) {
    const std::string t = value.is_string() ? value.get<std::string>() : std::string();
    const bool b = value.is_boolean() && value.get<bool>();
    const std::string_view b_text = b ? "true" : "false";
    PolicyUpdateOutcome out;
    out.known = true;
    out.audit_value = t;
    if (action == "set_enforce") {
        if (acl) acl->set_enforce(b);
        out.message = quoted("Enforce mode set to ", b_text, "");
        out.audit_value = b;
    } else if (action == "block_file") {
        if (acl) acl->block_file(t);
        out.message = quoted("File '", t, "' blocked");
    } else if (action == "unblock_file") {
        if (acl) acl->unblock_file(t);
        out.message = quoted("File '", t, "' unblocked");
    } else if (action == "block_domain") {
        if (acl) acl->block_domain(t);
        out.message = quoted("Domain '", t, "' blocked");
    } else if (action == "unblock_domain") {
        if (acl) acl->unblock_domain(t);
        out.message = quoted("Domain '", t, "' unblocked");
    } else if (action == "block_process") {
        if (acl) acl->block_process(t);
        out.message = quoted("Process '", t, "' blocked");
    } else if (action == "unblock_process") {
        if (acl) acl->unblock_process(t);
        out.message = quoted("Process '", t, "' unblocked");
    } else if (std::find(kFeatureSwitches.begin(), kFeatureSwitches.end(), action) != kFeatureSwitches.end()) {
        out.message = quoted(action, " set to ", b_text);
        out.audit_value = b;
    } else {
        out.known = false;
        out.message = quoted("Unknown action: ", action, "");
        out.audit_value = nullptr;
    }
    return out;
}

}  // namespace

PolicyUpdateOutcome apply_policy_update(AclEngine& acl, std::string_view action, const json::Value& value) {
    return run_policy_update(&acl, action, value);
}

PolicyUpdateOutcome describe_policy_update(std::string_view action, const json::Value& value) {
    return run_policy_update(nullptr, action, value);
}

}  // namespace hv::policy
