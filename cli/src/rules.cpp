#include "rules.hpp"

#include <chrono>

namespace hv::cli {
namespace {

constexpr std::string_view kEnforcementPath = "/api/v1/enforcement";
constexpr std::string_view kFileAccessPath = "/api/v1/file-access-rules";
constexpr std::string_view kEnforcementArrow = "\u2192";
// A reload does not re-read the enforcement section: only a restart applies it.
constexpr std::string_view kEnforcementRestartHint =
    "  saved to daemon.toml \u2014 restart to apply: sudo systemctl restart halvorin-daemon\n";
constexpr std::string_view kRuleSourceFallback = "custom";

bool enforcement_action(std::string_view a) { return a == "observe" || a == "alert" || a == "block"; }

bool known_category(std::string_view c) {
    for (std::string_view k : kEnforcementCategories)
        if (k == c) return true;
    return false;
}

std::string category_list() {
    std::string list;
    for (std::string_view k : kEnforcementCategories) {
        if (!list.empty()) list += ", ";
        list += k;
    }
    return list;
}

// The rules of a file-access reply, as received.
Json received_rules(const Json& reply) { return list_member(reply, "rules"); }

uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string color_action(std::string_view action) {
    std::string_view colour;
    if (action == "block") {
        colour = kRed;
    } else if (action == "alert") {
        colour = kYellow;
    } else if (action == "observe") {
        colour = kCyan;
    } else {
        return std::string(action);
    }
    std::string out(colour);
    out.append(action).append(kReset);
    return out;
}

std::string render_enforcement(const Json& posture) {
    std::string out = "Enforcement posture:\n  default: " + color_action(text_member(posture, "default_action")) + "\n";
    if (!posture.is_object()) return out;
    auto categories = posture.find("categories");
    if (categories == posture.end() || !categories->is_object()) return out;
    out += "  categories:\n";
    for (std::string_view name : kEnforcementCategories)
        if (const std::string* value = string_member(*categories, name))
            out += "    " + pad(name, 24) + " " + color_action(shown(*value)) + "\n";
    return out;
}

std::string render_file_access_rules(const Json& reply) {
    const Json& rules = list_member(reply, "rules");
    if (rules.empty()) return "No file access rules.\n";
    std::string out = "File access rules (" + std::to_string(rules.size()) + "):\n";
    for (const Json& rule : rules) {
        const std::string* action = string_member(rule, "action");
        out += "  [" + text_member(rule, "id") + "] ";
        if (action != nullptr && *action == "block") {
            out.append(kRed).append("BLOCK").append(kReset);
        } else {
            out.append(kGreen).append("ALLOW").append(kReset);
        }
        out += " " + text_member(rule, "pattern") + "  (" + text_member(rule, "source", kRuleSourceFallback) + ")\n";
    }
    return out;
}

Result<void> cmd_enforcement_show(const std::string& api, Printer& out) {
    auto posture = fetch_json(api + std::string(kEnforcementPath));
    if (!posture) return fail(std::move(posture.error()));
    out.print(render_enforcement(*posture));
    return {};
}

Result<void> cmd_enforcement_set(const std::string& api, const std::optional<std::string>& category,
                                 const std::string& action, Printer& out) {
    if (!enforcement_action(action))
        return fail("action must be observe | alert | block (got '" + shown(action) + "')");
    const std::string url = api + std::string(kEnforcementPath);
    auto fetched = fetch_json(url);
    if (!fetched) return fail(std::move(fetched.error()));
    Json posture = fetched->is_object() ? std::move(*fetched) : Json::object();
    if (category) {
        if (!known_category(*category))
            return fail("unknown category '" + shown(*category) + "'.\nValid categories: " + category_list());
        Json& categories = posture["categories"];
        if (!categories.is_object()) categories = Json::object();
        categories[*category] = action;
    } else {
        posture["default_action"] = action;
    }
    auto posted = post_json(url, posture);
    if (!posted) return fail(std::move(posted.error()));
    out.print("Enforcement " + (category ? *category : std::string("default")) + " " + std::string(kEnforcementArrow) +
              " " + color_action(action) + "\n");
    out.print(kEnforcementRestartHint);
    return {};
}

Result<void> cmd_file_access_show(const std::string& api, Printer& out) {
    auto reply = fetch_json(api + std::string(kFileAccessPath));
    if (!reply) return fail(std::move(reply.error()));
    out.print(render_file_access_rules(*reply));
    return {};
}

Result<void> cmd_file_access_add(const std::string& api, const std::string& pattern, const std::string& action,
                                 const std::optional<std::string>& description, Printer& out) {
    if (action != "block" && action != "allow")
        return fail("action must be block | allow (got '" + shown(action) + "')");
    const std::string url = api + std::string(kFileAccessPath);
    auto reply = fetch_json(url);
    if (!reply) return fail(std::move(reply.error()));
    Json rules = received_rules(*reply);
    const std::string id = "cli-" + std::to_string(epoch_millis());
    Json rule = Json::object();
    rule["id"] = id;
    rule["pattern"] = pattern;
    rule["action"] = action;
    rule["source"] = kRuleSourceFallback;
    rule["description"] = description ? Json(*description) : Json(nullptr);
    rules.push_back(std::move(rule));
    Json body = Json::object();
    body["rules"] = std::move(rules);
    auto posted = post_json(url, body);
    if (!posted) return fail(std::move(posted.error()));
    out.print("Added " + color_action(action) + " rule for '" + shown(pattern) + "' (id " + id + ")\n");
    return {};
}

Result<void> cmd_file_access_remove(const std::string& api, const std::string& id, Printer& out) {
    const std::string url = api + std::string(kFileAccessPath);
    auto reply = fetch_json(url);
    if (!reply) return fail(std::move(reply.error()));
    Json kept = Json::array();
    bool removed = false;
    for (const Json& rule : list_member(*reply, "rules")) {
        const std::string* rule_id = string_member(rule, "id");
        if (rule_id != nullptr && *rule_id == id) {
            removed = true;
            continue;
        }
        kept.push_back(rule);
    }
    if (!removed) return fail("no rule with id '" + shown(id) + "' (list them with: hv file-access show)");
    Json body = Json::object();
    body["rules"] = std::move(kept);
    auto posted = post_json(url, body);
    if (!posted) return fail(std::move(posted.error()));
    out.print("Removed rule " + shown(id) + "\n");
    return {};
}

}  // namespace hv::cli
