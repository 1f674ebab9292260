#include "identity/rules.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::identity {

namespace {

constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kString = "a string";
constexpr std::string_view kFewer = "fewer elements in array";

json::ReadError error(std::string message) { return json::ReadError{std::move(message), 0, 0}; }

std::unexpected<json::ReadError> invalid_type(const std::string& found, std::string_view expected) {
    return std::unexpected(error("invalid type: " + found + ", expected " + std::string(expected)));
}

std::unexpected<json::ReadError> invalid_length(size_t n, std::string_view expected) {
    return std::unexpected(error("invalid length " + std::to_string(n) + ", expected " + std::string(expected)));
}

std::string record_expected(std::string_view record) { return "struct " + std::string(record); }

std::string record_length_expected(std::string_view record, size_t count) {
    return "struct " + std::string(record) + " with " + std::to_string(count) + " elements";
}

// ---------------------------------------------------------------- JSON values

std::string found_of(const json::Value& v) {
    using T = json::Value::value_t;
    switch (v.type()) {
        case T::null: return "unit value";
        case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case T::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case T::number_float: return "floating point `" + json::format_f64(v.get<double>()) + "`";
        case T::string: return "string " + json::debug_quote(v.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "value";
    }
}

json::ReadResult<void> text_of(const json::Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(found_of(v), kString);
    out = v.get<std::string>();
    return {};
}

json::ReadResult<void> optional_text_of(const json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = text_of(v, s); !r) return r;
    out = std::move(s);
    return {};
}

constexpr std::array<std::string_view, 5> kRuleFields = {"id", "pattern", "action", "source", "description"};

json::ReadResult<void> rule_field(FileAccessRule& rule, size_t idx, const json::Value& v) {
    switch (idx) {
        case 0: return text_of(v, rule.id);
        case 1: return text_of(v, rule.pattern);
        case 2: return text_of(v, rule.action);
        case 3: return text_of(v, rule.source);
        default: return optional_text_of(v, rule.description);
    }
}

// One element of a body's rule list, read as a decoded value is read: members in order,
// unknown names skipped; an array gives the five values by position.
json::ReadResult<FileAccessRule> rule_of_value(const json::Value& v) {
    FileAccessRule rule;
    if (v.is_object()) {
        std::array<bool, 5> seen{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            size_t idx = kRuleFields.size();
            for (size_t i = 0; i < kRuleFields.size(); ++i)
                if (kRuleFields[i] == it.key()) idx = i;
            if (idx == kRuleFields.size()) continue;
            if (auto r = rule_field(rule, idx, it.value()); !r) return std::unexpected(r.error());
            seen[idx] = true;
        }
        for (size_t i = 0; i < 4; ++i)
            if (!seen[i]) return std::unexpected(error("missing field `" + std::string(kRuleFields[i]) + "`"));
        return rule;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < kRuleFields.size(); ++i) {
            if (i >= v.size()) return invalid_length(i, record_length_expected("FileAccessRule", 5));
            if (auto r = rule_field(rule, i, v[i]); !r) return std::unexpected(r.error());
        }
        if (v.size() > kRuleFields.size()) return invalid_length(v.size(), kFewer);
        return rule;
    }
    return invalid_type(found_of(v), record_expected("FileAccessRule"));
}

// ---------------------------------------------------------------- TOML values

std::string found_of(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string " + json::debug_quote(n.as_string()->get());
        case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point: return "floating point `" + json::format_f64(n.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, and dates and times, which arrive as maps
    }
}

json::ReadResult<void> text_of(const toml::node& n, std::string& out) {
    if (!n.is_string()) return invalid_type(found_of(n), kString);
    out = n.as_string()->get();
    return {};
}

json::ReadResult<void> quick_field(QuickRule& rule, size_t idx, const toml::node& n) {
    switch (idx) {
        case 0: return text_of(n, rule.action);
        case 1: return text_of(n, rule.target);
        case 2: return text_of(n, rule.scope);
        case 3: {
            std::string s;
            if (auto r = text_of(n, s); !r) return r;
            rule.reason = std::move(s);
            return {};
        }
        default: return text_of(n, rule.created);
    }
}

constexpr std::array<std::string_view, 5> kQuickFields = {"action", "target", "scope", "reason", "created"};

json::ReadResult<QuickRule> quick_rule_of(const toml::node& n) {
    QuickRule rule;
    if (const toml::table* t = n.as_table()) {
        for (size_t i = 0; i < kQuickFields.size(); ++i) {
            const toml::node* v = t->get(kQuickFields[i]);
            if (!v) {
                if (i == 3) continue;
                return std::unexpected(error("missing field `" + std::string(kQuickFields[i]) + "`"));
            }
            if (auto r = quick_field(rule, i, *v); !r) return std::unexpected(r.error());
        }
        return rule;
    }
    if (const toml::array* a = n.as_array()) {
        for (size_t i = 0; i < kQuickFields.size(); ++i) {
            if (i >= a->size()) return invalid_length(i, record_length_expected("QuickRule", 5));
            if (auto r = quick_field(rule, i, *a->get(i)); !r) return std::unexpected(r.error());
        }
        if (a->size() > kQuickFields.size()) return invalid_length(a->size(), kFewer);
        return rule;
    }
    return invalid_type(found_of(n), record_expected("QuickRule"));
}

}  // namespace

bool agent_runtime_basename(std::string_view name) {
    static constexpr std::array<std::string_view, 17> kRuntime = {
        "sh",      "zsh",       "bash",      "dash",        "fish",          "node",
        "ruby",    "perl",      "python",    "python3",     "libc.so",       "libc.so.6",
        "libm.so.6", "ld.so.cache", "ld-linux.so.2", "libpthread.so.0", "ld-linux-x86-64.so.2"};
    return std::find(kRuntime.begin(), kRuntime.end(), name) != kRuntime.end();
}

namespace {

std::vector<std::string> rule_basenames_of(std::string_view p) {
    auto has = [&](std::string_view s) { return p.find(s) != std::string_view::npos; };
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (has(".ssh")) return {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "known_hosts", "authorized_keys"};
    if (has(".aws")) return {"credentials"};
    if (has(".kube")) return {};
    if (p == ".git-credentials") return {".git-credentials"};
    if (p.size() >= 4 && (p.starts_with(".env") || p.ends_with(".env"))) {
        std::vector<std::string> out = {".env", ".env.local", ".env.production", ".env.development", ".env.staging"};
        // ".envrc" and the like name a file of their own besides the family.
        if (p.starts_with(".env") && p.find_first_of("*?[") == std::string_view::npos && !last.empty() &&
            std::find(out.begin(), out.end(), last) == out.end())
            out.emplace_back(last);
        return out;
    }
    if (p.starts_with("*.")) return {};
    if (last.empty() || last == "*" || last == "**") return {};
    return {std::string(last)};
}

}  // namespace

std::vector<std::string> pattern_to_basenames(std::string_view pattern) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    auto first = pattern.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    std::vector<std::string> out = rule_basenames_of(pattern.substr(first, pattern.find_last_not_of(kBlank) - first + 1));
    std::erase_if(out, [](const std::string& name) {
        if (!agent_runtime_basename(name)) return false;
        log::warn(kRefusingRuntimeBasename, {{"name", name}});
        return true;
    });
    return out;
}

std::string expand_rule_tilde(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '~') return std::string(pattern);
    const auto slash = pattern.find('/');
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    if (pattern.size() > 1 && pattern[1] != '/') {
        // "~user": that user's own home, or nothing to expand.
        const std::string user(pattern.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
            return std::string(pattern);
        return std::string(found->pw_dir) + std::string(rest);
    }
    const std::string after_tilde(pattern.substr(1));
    std::error_code ec;
    std::filesystem::directory_iterator it(paths::sys("/home"), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!std::filesystem::is_directory(it->path(), e2)) continue;
        std::string candidate = utf8::sanitize(it->path().native()) + after_tilde;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    const char* home = std::getenv("HOME");
    const std::string base = home && utf8::is_valid(home) ? std::string(home) : std::string("/root");
    return base + after_tilde;
}

std::filesystem::path file_access_rules_path() { return paths::sys(kFileAccessRulesPath); }
std::filesystem::path quick_rules_path() { return paths::sys(kQuickRulesPath); }

json::ReadResult<std::vector<FileAccessRule>> parse_file_access_rules(std::string_view text) {
    return json::from_json<std::vector<FileAccessRule>>(text);
}

json::ReadResult<std::vector<FileAccessRule>> parse_rule_array(const json::Value& value) {
    if (!value.is_array()) return invalid_type(found_of(value), kSequence);
    std::vector<FileAccessRule> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto rule = rule_of_value(element);
        if (!rule) return std::unexpected(rule.error());
        out.push_back(std::move(*rule));
    }
    return out;
}

json::ReadResult<std::vector<FileAccessRule>> parse_rules_body(const json::Value& body) {
    static const json::Value null_value;
    if (body.is_object()) {
        auto it = body.find("rules");
        if (it != body.end()) return parse_rule_array(*it);
    }
    return parse_rule_array(null_value);
}

namespace {

// Reads one rule object at the cursor; false when it is not in the plain form (the reader need
// not have failed). Unknown members are read as values, so that they are checked as the value
// parse checks them; their names may repeat (the value keeps the last, and nobody reads it).
bool read_plain_rule(json::Reader& r, FileAccessRule& rule, std::string& key, json::Value& scratch) {
    if (r.peek() != '{' || !r.enter_object()) return false;
    std::array<bool, kRuleFields.size()> seen{};
    for (;;) {
        const int k = r.next_key(key);
        if (k < 0) return false;
        if (k == 0) break;
        if (!r.colon()) return false;
        std::size_t idx = 0;
        while (idx < kRuleFields.size() && kRuleFields[idx] != key) ++idx;
        if (idx == kRuleFields.size()) {
            if (!r.read_value(scratch)) return false;
            continue;
        }
        if (seen[idx]) return false;
        seen[idx] = true;
        std::string* out = nullptr;
        switch (idx) {
            case 0: out = &rule.id; break;
            case 1: out = &rule.pattern; break;
            case 2: out = &rule.action; break;
            case 3: out = &rule.source; break;
            default: {
                bool is_null = false;
                if (!r.read_null_if_present(is_null)) return false;
                if (is_null) continue;
                out = &rule.description.emplace();
            }
        }
        if (r.peek() != '"' || !r.read_string(*out)) return false;
    }
    if (!r.leave_object()) return false;
    return seen[0] && seen[1] && seen[2] && seen[3];
}

}  // namespace

std::optional<std::vector<FileAccessRule>> read_plain_rules_body(std::string_view text) {
    json::Reader r(text);
    std::string key;
    json::Value scratch;
    std::optional<std::vector<FileAccessRule>> rules;
    if (r.peek() != '{' || !r.enter_object()) return std::nullopt;
    for (;;) {
        const int k = r.next_key(key);
        if (k < 0) return std::nullopt;
        if (k == 0) break;
        if (!r.colon()) return std::nullopt;
        if (key != "rules") {
            if (!r.read_value(scratch)) return std::nullopt;
            continue;
        }
        if (rules || r.peek() != '[' || !r.enter_array()) return std::nullopt;
        rules.emplace();
        for (;;) {
            const int e = r.next_element();
            if (e < 0) return std::nullopt;
            if (e == 0) break;
            if (!read_plain_rule(r, rules->emplace_back(), key, scratch)) return std::nullopt;
        }
        if (!r.leave_array()) return std::nullopt;
    }
    if (!r.leave_object() || !r.finish() || !rules) return std::nullopt;
    return rules;
}

json::ReadResult<QuickRulesWrapper> parse_quick_rules(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(json::ReadError{std::string(e.description()), at.line, at.column});
    }
    const toml::node* rules = doc.get("rules");
    if (!rules) return std::unexpected(error("missing field `rules`"));
    const toml::array* list = rules->as_array();
    if (!list) return invalid_type(found_of(*rules), kSequence);
    QuickRulesWrapper out;
    out.rules.reserve(list->size());
    for (const toml::node& element : *list) {
        auto rule = quick_rule_of(element);
        if (!rule) return std::unexpected(rule.error());
        out.rules.push_back(std::move(*rule));
    }
    return out;
}

}  // namespace hv::identity
