#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr const char* kAbout = "Halvorin Security \u2014 Agentic Access Management";
constexpr const char* kSocketHelp = "Daemon socket path (default: /var/run/halvorin/daemon.sock)";
constexpr const char* kApiHelp = "Daemon HTTP API base URL (default: http://127.0.0.1:7700 or $HV_API)";
constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr const char* kSandboxAbout = "Run a command inside a Halvorin mount+pid namespace sandbox (Linux)";
constexpr const char* kSandboxLongAbout =
    "Run a command inside a Halvorin mount+pid namespace sandbox (Linux)\n\n"
    "Typically called by the installed shim, not directly by users. Example: hv sandbox -- /path/to/claude "
    "--arg1 --arg2";
constexpr const char* kRunAbout = "Run an AI agent with Halvorin prompt capture enabled";
constexpr const char* kRunLongAbout =
    "Run an AI agent with Halvorin prompt capture enabled.\n\n"
    "Points the agent's HTTPS traffic at the local inspection proxy and trusts Halvorin's CA, so the daemon can "
    "see prompts even from agents (Claude Code, Gemini CLI) that statically link their own TLS and are invisible "
    "to the kernel SSL uprobe. Example: `hv run claude` or `hv run gemini`.";

// A usage error found by our own checks after CLI11 has parsed.
struct UsageError {
    std::string message;
    const CLI::App* app;
};

// Decimal unsigned 64-bit integer with an optional leading "+", nothing else.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string limit_error(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? "number too large to fit in target type" : "invalid digit found in string";
}

class Tree {
public:
    Tree() {
        app_.description(kAbout);
        app_.set_help_flag("--help", "Print help (see a summary with '-h')");
        app_.set_help_all_flag("-h", "Print help (see more with '--help')");
        app_.add_flag("-V,--version", version_, "Print version")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        globals(&app_);

        add_leaf("status", "Show daemon status");
        auto* events = add_leaf("events", "List and stream security events");
        limit_option(events, events_limit_);
        single(events->add_flag("-f,--follow", events_follow_, "Stream live events (Ctrl+C to stop)"));

        auto* policy = add_group("policy", "Policy management");
        add_leaf(policy, "show", "Show current policy");
        required_positional(add_leaf(policy, "block-domain", "Block a domain"), "DOMAIN", policy_domain_);
        required_positional(add_leaf(policy, "set-mode", "Set enforcement mode (observe|enforce)"), "MODE",
                            policy_mode_);
        finish_group(policy);

        add_leaf("threats", "Show recent threats");
        add_leaf("diffs", "Intent vs. behavior diff audit");

        auto* sessions = add_group("sessions", "Session management (AAM)");
        auto* list = add_leaf(sessions, "list", "List all sessions");
        single(list->add_option("-f,--filter", sessions_filter_, "Filter: all | live | ended")
                   ->type_name("FILTER")
                   ->default_str("live"));
        auto* create = add_leaf(sessions, "create", "Create a new session");
        single(create->add_option("-a,--actor", sessions_actor_, "Actor/process name")->type_name("ACTOR")->required());
        single(create->add_option("-t,--agent-type", sessions_agent_type_, "Agent type (claude|chatgpt|gemini|custom|\u2026)")
                   ->type_name("AGENT_TYPE")
                   ->default_str("custom"));
        required_positional(add_leaf(sessions, "get", "Show session detail"), "ID", sessions_id_);
        required_positional(add_leaf(sessions, "terminate", "Terminate a session"), "ID", sessions_id_);
        required_positional(add_leaf(sessions, "approve", "Approve a waiting session"), "ID", sessions_id_);
        finish_group(sessions);

        auto* escalations = add_group("escalations", "Escalation queue management");
        add_leaf(escalations, "list", "List pending escalations");
        for (auto [name, about] : {std::pair{"approve", "Approve an escalation"}, std::pair{"deny", "Deny an escalation"}}) {
            auto* sub = add_leaf(escalations, name, about);
            required_positional(sub, "ID", escalation_id_);
            single(sub->add_option("-r,--reviewer", escalation_reviewer_)->type_name("REVIEWER")->default_str("admin"));
        }
        finish_group(escalations);

        auto* audit = add_group("audit", "Immutable audit log");
        limit_option(add_leaf(audit, "recent", "Show recent audit entries"), audit_limit_);
        add_leaf(audit, "verify", "Verify chain integrity");
        single(add_leaf(audit, "export", "Export full audit log to JSON file")
                   ->add_option("-o,--output", audit_output_)
                   ->type_name("OUTPUT")
                   ->default_str("halvorin-audit.json"));
        finish_group(audit);

        auto* network = add_group("network", "Network policy management (t3)");
        add_leaf(network, "show", "Show current network policy");
        required_positional(add_leaf(network, "set-mode", "Set network mode: low | medium | high"), "MODE",
                            network_mode_);
        required_positional(add_leaf(network, "set-enforce", "Set enforce mode: enforce | observe"), "MODE",
                            network_mode_);
        finish_group(network);

        auto* enforcement =
            add_group("enforcement", "Enforcement posture \u2014 per-category threat response (observe/alert/block)");
        add_leaf(enforcement, "show", "Show enforcement posture (default + per-category)");
        required_positional(
            add_leaf(enforcement, "set-default", "Set the default action for all categories: observe | alert | block"),
            "ACTION", enforcement_action_);
        auto* category = add_leaf(enforcement, "set-category",
                                  "Set one category's action, e.g. `hv enforcement set-category credential_access block`");
        required_positional(category, "CATEGORY", enforcement_category_);
        required_positional(category, "ACTION", enforcement_action_);
        finish_group(enforcement);

        auto* file_access = add_group("file-access", "File access control \u2014 block/allow files at the kernel (eBPF)");
        add_leaf(file_access, "show", "List file access rules");
        auto* add = add_leaf(file_access, "add", "Add a rule, e.g. `hv file-access add '*id_rsa' block`");
        required_positional(add, "PATTERN", file_pattern_,
                            "File pattern (glob or basename), e.g. '*id_rsa' or '/home/u/.env'");
        single(add->add_option("ACTION", file_action_, "block | allow")->type_name("ACTION")->default_str("block"));
        single(add->add_option("-d,--description", file_description_)->type_name("DESCRIPTION"));
        required_positional(add_leaf(file_access, "remove", "Remove a rule by id"), "ID", file_id_);
        finish_group(file_access);

        add_leaf("nhi", "Non-Human Identity inventory (t27)");
        add_leaf("shadow-ai", "Shadow AI discovery \u2014 detect unauthorized AI API usage (t28)");

        auto* scan = add_group("scan", "On-demand security scans");
        add_leaf(scan, "skills",
                 "Discover and scan every installed AI agent's skill surface (Claude/Cursor/Windsurf/\u2026 skills, "
                 "plugins, rules, MCP configs) for prompt injection + supply-chain risk (entropy/secrets)");
        finish_group(scan);

        required_positional(add_leaf("session-events", "Session kernel event timeline (tmmq4oy9pynl)"), "ID",
                            session_events_id_, "Session ID");

        auto* setup = add_leaf("setup", "Install the capture+sandbox shim for AI agent binaries (Linux)");
        single(setup->add_option("--binary", setup_binary_, "Path to the real agent binary (e.g. ~/.local/bin/claude)")
                   ->type_name("BINARY"));
        single(setup->add_option("--name", setup_name_,
                                 "Name for the shim (default: basename of --binary, or \"claude\")")
                   ->type_name("NAME"));
        single(setup->add_flag("--all", setup_all_,
                               "Discover and shim every installed AI agent (claude, gemini, cursor, codex, aider, "
                               "\u2026) in one step"));

        // Both word lists are taken by us from the words CLI11 leaves over: `sandbox` only after
        // "--", `run` from its first plain word on.
        sandbox_ = add_leaf("sandbox", kSandboxAbout);
        sandbox_->group("");
        sandbox_->footer("Positionals:\n  CMD ...  Command and arguments to run (after --)");
        long_about_[sandbox_] = kSandboxLongAbout;
        run_ = add_leaf("run", kRunAbout);
        run_->footer("Positionals:\n  COMMAND ...  The agent command and its arguments");
        long_about_[run_] = kRunLongAbout;

        add_help_command(&app_);
    }

    CLI::App& app() { return app_; }
    bool version() const { return version_; }
    std::string long_about(const CLI::App* a) const {
        auto it = long_about_.find(a);
        return it == long_about_.end() ? a->get_description() : it->second;
    }

    // Counts of the global options over every level, and their values.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto* o : globals_)
            if (o->get_name() == name) n += o->count();
        return n;
    }
    const std::string& socket() const { return socket_; }
    const std::string& api() const { return api_; }
    std::vector<CLI::App*> help_commands() const { return help_commands_; }
    CLI::App* sandbox() const { return sandbox_; }
    CLI::App* run() const { return run_; }

    std::optional<Commands> record(CLI::App* top, CLI::App* leaf, std::vector<std::string> words,
                                   std::optional<UsageError>& error);

    const std::string& events_limit() const { return events_limit_; }
    const std::string& audit_limit() const { return audit_limit_; }

private:
    void globals(CLI::App* a) {
        globals_.push_back(single(a->add_option("--socket", socket_, kSocketHelp)->type_name("SOCKET")));
        globals_.push_back(single(a->add_option("--api", api_, kApiHelp)->type_name("API")));
    }
    static CLI::Option* single(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }
    CLI::App* add_leaf(const std::string& name, const std::string& about) { return add_leaf(&app_, name, about); }
    CLI::App* add_leaf(CLI::App* parent, const std::string& name, const std::string& about) {
        auto* sub = parent->add_subcommand(name, about);
        globals(sub);
        return sub;
    }
    CLI::App* add_group(const std::string& name, const std::string& about) { return add_leaf(name, about); }
    void finish_group(CLI::App* group) { add_help_command(group); }
    void add_help_command(CLI::App* parent) {
        auto* help = parent->add_subcommand("help", kHelpCommandAbout);
        help->set_help_flag();
        help->set_help_all_flag();
        help_commands_.push_back(help);
    }
    void required_positional(CLI::App* sub, const std::string& name, std::string& into, const std::string& help = {}) {
        single(sub->add_option(name, into, help)->type_name(name)->required());
    }
    void limit_option(CLI::App* sub, std::string& into) {
        single(sub->add_option("-l,--limit", into)->type_name("LIMIT")->default_str("50"));
    }

    CLI::App app_{kAbout, "hv"};
    std::vector<const CLI::Option*> globals_;
    std::vector<CLI::App*> help_commands_;
    std::map<const CLI::App*, std::string> long_about_;
    CLI::App* sandbox_ = nullptr;
    CLI::App* run_ = nullptr;
    bool version_ = false;
    std::string socket_, api_;
    std::string events_limit_ = "50", audit_limit_ = "50";
    bool events_follow_ = false;
    std::string policy_domain_, policy_mode_;
    std::string sessions_filter_ = "live", sessions_actor_, sessions_agent_type_ = "custom", sessions_id_;
    std::string escalation_id_, escalation_reviewer_ = "admin";
    std::string audit_output_ = "halvorin-audit.json";
    std::string network_mode_;
    std::string enforcement_action_, enforcement_category_;
    std::string file_pattern_, file_action_ = "block", file_id_;
    std::optional<std::string> file_description_;
    std::string session_events_id_;
    std::optional<std::string> setup_binary_, setup_name_;
    bool setup_all_ = false;
    friend struct Builder;
};

// The command path of an app ("hv", "hv policy", "hv policy show"), under the invoked name.
// The subcommand of `a` named `name` (hidden ones too), or null.
CLI::App* find_subcommand(CLI::App* a, const std::string& name) {
    for (CLI::App* s : a->get_subcommands([](CLI::App*) { return true; }))
        if (s->get_name() == name) return s;
    return nullptr;
}

std::string command_path(const CLI::App* a, const std::string& invoked) {
    std::vector<std::string> names;
    for (; a != nullptr; a = a->get_parent()) names.push_back(a->get_parent() == nullptr ? invoked : a->get_name());
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += ' ';
        out += *it;
    }
    return out;
}

std::string help_text(Tree& tree, CLI::App* a, const std::string& invoked, bool long_form) {
    const std::string saved = a->get_description();
    a->description(long_form ? tree.long_about(a) : saved);
    // Straight to the formatter: App::help would describe a parsed subcommand (such as `help`).
    std::string text = a->get_formatter()->make_help(a, command_path(a, invoked), CLI::AppFormatMode::Normal);
    a->description(saved);
    return text;
}

std::string usage_line(const CLI::App* a, const std::string& invoked) {
    return CLI::Formatter().make_usage(a, command_path(a, invoked));
}

size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// "  tip: a similar subcommand exists: 'status'" for a word close to a known one.
std::string suggestion(const CLI::App* a, const std::string& word) {
    if (word.empty()) return {};
    const bool is_option = word.front() == '-';
    std::string best;
    size_t best_distance = 3;
    auto consider = [&](const std::string& name) {
        size_t d = edit_distance(word, name);
        if (d < best_distance) best_distance = d, best = name;
    };
    if (is_option) {
        std::string_view w = word;
        if (auto eq = w.find('='); eq != std::string_view::npos) w = w.substr(0, eq);
        for (const auto* o : a->get_options())
            for (const auto& l : o->get_lnames()) {
                size_t d = edit_distance(w, "--" + l);
                if (d < best_distance) best_distance = d, best = "--" + l;
            }
    } else {
        for (const auto* s : a->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
            consider(s->get_name());
    }
    if (best.empty()) return {};
    return std::string("\n  tip: a similar ") + (is_option ? "argument" : "subcommand") + " exists: '" + best + "'\n";
}

ParseExit usage_error(const CLI::App* a, const std::string& invoked, const std::string& message,
                      const std::string& extra = {}) {
    std::string err = "error: " + message + "\n" + extra + "\n" + usage_line(a, invoked) +
                      "\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, std::move(err)};
}

// The deepest subcommand that took part in the parse.
CLI::App* deepest(CLI::App* a) {
    for (;;) {
        auto subs = a->get_subcommands();
        if (subs.empty()) return a;
        a = subs.front();
    }
}

std::string subcommand_list(const CLI::App* a) {
    std::string out = "\nSubcommands:\n";
    for (const auto* s : a->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
        out += "  " + s->get_name() + "\n";
    return out;
}

std::optional<Commands> Tree::record(CLI::App* top, CLI::App* leaf, std::vector<std::string> words,
                                     std::optional<UsageError>& error) {
    auto path_is = [&](std::initializer_list<std::string_view> names) {
        std::vector<std::string_view> got;
        for (const CLI::App* a = leaf; a != top; a = a->get_parent()) got.insert(got.begin(), a->get_name());
        return std::equal(got.begin(), got.end(), names.begin(), names.end());
    };
    auto limit = [&](const std::string& text) -> std::optional<uint64_t> {
        auto v = parse_decimal_u64(text);
        if (!v) error = UsageError{"invalid value '" + text + "' for '--limit <LIMIT>': " + limit_error(text), leaf};
        return v;
    };
    if (path_is({"status"})) return Status{};
    if (path_is({"events"})) {
        auto l = limit(events_limit_);
        if (!l) return std::nullopt;
        return Events{*l, events_follow_};
    }
    if (path_is({"policy", "show"})) return Policy{PolicyShow{}};
    if (path_is({"policy", "block-domain"})) return Policy{PolicyBlockDomain{policy_domain_}};
    if (path_is({"policy", "set-mode"})) return Policy{PolicySetMode{policy_mode_}};
    if (path_is({"threats"})) return Threats{};
    if (path_is({"diffs"})) return Diffs{};
    if (path_is({"sessions", "list"})) return Sessions{SessionsList{sessions_filter_}};
    if (path_is({"sessions", "create"})) return Sessions{SessionsCreate{sessions_actor_, sessions_agent_type_}};
    if (path_is({"sessions", "get"})) return Sessions{SessionsGet{sessions_id_}};
    if (path_is({"sessions", "terminate"})) return Sessions{SessionsTerminate{sessions_id_}};
    if (path_is({"sessions", "approve"})) return Sessions{SessionsApprove{sessions_id_}};
    if (path_is({"escalations", "list"})) return Escalations{EscalationsList{}};
    if (path_is({"escalations", "approve"}))
        return Escalations{EscalationsApprove{escalation_id_, escalation_reviewer_}};
    if (path_is({"escalations", "deny"})) return Escalations{EscalationsDeny{escalation_id_, escalation_reviewer_}};
    if (path_is({"audit", "recent"})) {
        auto l = limit(audit_limit_);
        if (!l) return std::nullopt;
        return Audit{AuditRecent{*l}};
    }
    if (path_is({"audit", "verify"})) return Audit{AuditVerify{}};
    if (path_is({"audit", "export"})) return Audit{AuditExport{audit_output_}};
    if (path_is({"network", "show"})) return Network{NetworkShow{}};
    if (path_is({"network", "set-mode"})) return Network{NetworkSetMode{network_mode_}};
    if (path_is({"network", "set-enforce"})) return Network{NetworkSetEnforce{network_mode_}};
    if (path_is({"enforcement", "show"})) return Enforcement{EnforcementShow{}};
    if (path_is({"enforcement", "set-default"})) return Enforcement{EnforcementSetDefault{enforcement_action_}};
    if (path_is({"enforcement", "set-category"}))
        return Enforcement{EnforcementSetCategory{enforcement_category_, enforcement_action_}};
    if (path_is({"file-access", "show"})) return FileAccess{FileAccessShow{}};
    if (path_is({"file-access", "add"})) return FileAccess{FileAccessAdd{file_pattern_, file_action_, file_description_}};
    if (path_is({"file-access", "remove"})) return FileAccess{FileAccessRemove{file_id_}};
    if (path_is({"nhi"})) return Nhi{};
    if (path_is({"shadow-ai"})) return ShadowAi{};
    if (path_is({"scan", "skills"})) return Scan{ScanSkills{}};
    if (path_is({"session-events"})) return SessionEvents{session_events_id_};
    if (path_is({"setup"})) return Setup{setup_binary_, setup_name_, setup_all_};
    if (path_is({"sandbox"})) return Sandbox{std::move(words)};
    if (path_is({"run"})) return Run{std::move(words)};
    error = UsageError{"the subcommand '" + leaf->get_name() + "' wasn't recognized", leaf};
    return std::nullopt;
}

// The words that CLI11 must not see: those after `help`, the agent command of `run` and the
// words after "--" of `sandbox`. CLI11 would take a word after `help` for a sibling command and
// the options inside an agent command for its own.
struct Split {
    size_t keep = 0;            // args[1 .. keep) go to CLI11
    CLI::App* help = nullptr;   // the level whose `help` was given
    bool separator = false;     // "--" seen for `run` or `sandbox`
    std::vector<std::string> words;
};

Split split_words(Tree& tree, const std::vector<std::string>& args) {
    Split split;
    split.keep = args.size();
    CLI::App* at = &tree.app();
    bool trailing = false;  // inside `run` or `sandbox`, before its words
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--") {
            if (trailing) {
                split.separator = true;
                split.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                split.keep = i;
            }
            return split;
        }
        if (w.size() > 1 && w.front() == '-') {
            if (w.find('=') != std::string::npos || (w[1] != '-' && w.size() > 2)) continue;
            const CLI::Option* opt = at->get_option_no_throw(w);
            if (opt != nullptr && opt->get_type_size() > 0) ++i;  // its value is the next word
            continue;
        }
        if (trailing) {
            if (at == tree.run()) {
                split.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                split.keep = i;
            }
            return split;
        }
        CLI::App* sub = find_subcommand(at, w);
        if (sub == nullptr) return split;
        if (w == "help") {
            split.help = at;
            split.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            split.keep = i + 1;
            return split;
        }
        at = sub;
        trailing = sub == tree.run() || sub == tree.sandbox();
    }
    return split;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    std::string invoked = "hv";
    if (!args.empty() && !args[0].empty()) {
        invoked = args[0];
        if (auto slash = invoked.rfind('/'); slash != std::string::npos) invoked = invoked.substr(slash + 1);
    }
    Tree tree;
    CLI::App& app = tree.app();
    app.name(invoked);

    if (args.size() <= 1) return ParseExit{2, {}, help_text(tree, &app, invoked, false)};

    Split split = split_words(tree, args);
    // CLI11 takes the words in reverse order.
    std::vector<std::string> words(args.rend() - static_cast<std::ptrdiff_t>(split.keep), args.rend() - 1);
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, help_text(tree, deepest(&app), invoked, true), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, help_text(tree, deepest(&app), invoked, false), {}};
    } catch (const CLI::ExtrasError& e) {
        CLI::App* at = deepest(&app);
        auto extras = at->remaining();
        std::string word = extras.empty() ? std::string() : extras.front();
        std::string what = !word.empty() && word.front() == '-' ? "unexpected argument '" + word + "' found"
                           : at->get_subcommands({}).empty() ? "unexpected argument '" + word + "' found"
                                                             : "unrecognized subcommand '" + word + "'";
        return usage_error(at, invoked, what, suggestion(at, word));
    } catch (const CLI::ParseError& e) {
        return usage_error(deepest(&app), invoked, e.what());
    }

    CLI::App* leaf = deepest(&app);
    // `hv help [words...]` at any level: the help of the command the words name.
    if (split.help != nullptr) {
        CLI::App* at = split.help;
        for (const auto& w : split.words) {
            CLI::App* next = find_subcommand(at, w);
            if (next == nullptr || w == "help")
                return usage_error(at, invoked, "unrecognized subcommand '" + w + "'", suggestion(at, w));
            at = next;
        }
        return ParseExit{0, help_text(tree, at, invoked, true), {}};
    }

    if (tree.version()) {
        return ParseExit{0, "hv " + std::string(kVersion) + "\n", {}};
    }
    for (const char* name : {"--socket", "--api"}) {
        if (tree.count(name) > 1)
            return usage_error(leaf, invoked,
                               std::string("the argument '") + name + (name[2] == 's' ? " <SOCKET>" : " <API>") +
                                   "' cannot be used multiple times");
    }
    if (tree.count("--socket") == 1 && tree.socket().empty())
        return usage_error(leaf, invoked, "a value is required for '--socket <SOCKET>' but none was supplied");

    // A command group without its subcommand: its help when nothing followed the group word,
    // else a usage error.
    if (!leaf->get_subcommands({}).empty() && leaf != tree.sandbox() && leaf != tree.run()) {
        const bool bare = leaf == &app ? false : (tree.count("--socket") + tree.count("--api")) == 0;
        if (bare) return ParseExit{2, {}, help_text(tree, leaf, invoked, false)};
        return usage_error(leaf, invoked, "a subcommand is required but one was not provided", subcommand_list(leaf));
    }

    std::vector<std::string> list;
    if (leaf == tree.sandbox() || leaf == tree.run()) {
        list = std::move(split.words);
        if (list.empty())
            return usage_error(leaf, invoked,
                               std::string("the following required arguments were not provided:\n  <") +
                                   (leaf == tree.sandbox() ? "CMD" : "COMMAND") + ">...");
    }

    std::optional<UsageError> error;
    auto command = tree.record(&app, leaf, std::move(list), error);
    if (!command) return usage_error(error->app, invoked, error->message);

    Cli cli{tree.count("--socket") ? std::optional(tree.socket()) : std::nullopt,
            tree.count("--api") ? std::optional(tree.api()) : std::nullopt, std::move(*command)};

    // Every text except the socket path must be valid UTF-8.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The value of --socket is a path and may hold any bytes.
        if (a == "--socket" && i + 1 < args.size() && cli.socket && *cli.socket == args[i + 1]) {
            ++i;
            continue;
        }
        if (a.starts_with("--socket=") && cli.socket && *cli.socket == a.substr(9)) continue;
        if (!utf8::is_valid(a)) return usage_error(leaf, invoked, "invalid UTF-8 was detected in one or more arguments");
    }
    return cli;
}

}  // namespace hv::cli
