#pragma once
// The two policy rule files of the HTTP API: the file-access rules (a bare JSON array) and
// the quick rules (a TOML document whose "rules" holds an array of tables), and the readers
// of their texts and of a request body's "rules" member. A reading yields the whole list or fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace hv::identity {

struct FileAccessRule {
    std::string id;
    std::string pattern;
    std::string action;  // "block" or "allow"; other texts are kept but never acted on
    std::string source;
    std::optional<std::string> description;  // "[dir-block]" in a block rule marks a directory block
    bool operator==(const FileAccessRule&) const = default;
};

struct QuickRule {
    std::string action;  // "block", "whitelist" or "trust"
    std::string target;
    std::string scope;  // "domain", "path" or "process"
    std::optional<std::string> reason;
    std::string created;  // RFC 3339 text, never parsed
    bool operator==(const QuickRule&) const = default;
};

// The quick-rules document.
struct QuickRulesWrapper {
    std::vector<QuickRule> rules;
};

inline constexpr std::string_view kFileAccessRulesPath = "/etc/halvorin/file-access-rules.json";
inline constexpr std::string_view kQuickRulesPath = "/etc/halvorin/quick-rules.toml";
// The update route's 400 text starts with this, followed by the reader's message.
inline constexpr std::string_view kInvalidRulesPrefix = "invalid rules: ";

std::filesystem::path file_access_rules_path();
std::filesystem::path quick_rules_path();

inline constexpr std::string_view kRefusingRuntimeBasename = "Refusing to block a basename the agent needs to run";

// True for the base names of the shells, interpreters and C runtime files that a monitored agent
// needs to run at all ("bash", "python3", "libc.so.6", "ld-linux-x86-64.so.2", ...): blocking
// one by name would brick the agent, and every other program of that name with it.
bool agent_runtime_basename(std::string_view name);

// The file base names the kernel's name blocks match for a rule's pattern (trimmed first); the
// first rule that applies decides: SSH key and host files for ".ssh", credentials for ".aws",
// nothing for ".kube", the dotenv family for ".env" patterns (plus the pattern's own base name
// when it starts with ".env", is not one of the family and holds no "*", "?" or "["), nothing
// for "*.ext"; otherwise the part after the last '/', unless that is empty, "*" or "**". A name
// that agent_runtime_basename refuses is dropped with WARN "Refusing to block a basename the
// agent needs to run" (`name`).
std::vector<std::string> pattern_to_basenames(std::string_view pattern);

// A rule pattern that starts with "~" as an absolute path. "~" and "~/..." take the first home
// under /home in which the rest exists, else HOME (or "/root" when HOME is unset); "~user" and
// "~user/..." take that user's home from the password database, and stay unchanged for an
// unknown user. Any other pattern is returned as it is.
std::string expand_rule_tilde(std::string_view pattern);

// The whole text of the file-access rules file: exactly one JSON array of rules.
json::ReadResult<std::vector<FileAccessRule>> parse_file_access_rules(std::string_view text);

// A request body's "rules" value (any JSON value; only an array of rules reads).
json::ReadResult<std::vector<FileAccessRule>> parse_rule_array(const json::Value& value);

// The update route's body: its "rules" member (missing, or a body that is not an object,
// counts as null) read with parse_rule_array.
json::ReadResult<std::vector<FileAccessRule>> parse_rules_body(const json::Value& body);

// The update route's body text in its plain form, read in one pass without building the value:
// an object whose "rules" is an array of rule objects, every member name given once in its
// object and the five known members strings (a description also null). Any other text, valid or
// not, gives nullopt: the route then parses the value and reads it with parse_rules_body, which
// gives the answer or the error. Whatever this returns, that parse returns too.
std::optional<std::vector<FileAccessRule>> read_plain_rules_body(std::string_view text);

// The whole text of the quick-rules file.
json::ReadResult<QuickRulesWrapper> parse_quick_rules(std::string_view text);

}  // namespace hv::identity

template <>
struct hv::json::Record<hv::identity::FileAccessRule> {
    using R = hv::identity::FileAccessRule;
    static constexpr std::string_view name = "FileAccessRule";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("pattern", &R::pattern), field("action", &R::action),
                        field("source", &R::source), field("description", &R::description, SkipIfNone));
};

template <>
struct hv::json::Record<hv::identity::QuickRule> {
    using R = hv::identity::QuickRule;
    static constexpr std::string_view name = "QuickRule";
    static constexpr auto fields =
        std::make_tuple(field("action", &R::action), field("target", &R::target), field("scope", &R::scope),
                        field("reason", &R::reason), field("created", &R::created));
};
