#pragma once
// The `hv` command tree: the parsed command line as one record, and the parser that turns the
// process arguments into it (or into the help, version or usage-error output that ends the run).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hv::cli {

inline constexpr std::string_view kVersion = "0.1.0";

struct Status {};
struct Events {
    uint64_t limit = 50;
    bool follow = false;
};

struct PolicyShow {};
struct PolicyBlockDomain { std::string domain; };
struct PolicySetMode { std::string mode; };
using PolicyCommands = std::variant<PolicyShow, PolicyBlockDomain, PolicySetMode>;
struct Policy { PolicyCommands command; };

struct Threats {};
struct Diffs {};

struct SessionsList { std::string filter = "live"; };
struct SessionsCreate {
    std::string actor;
    std::string agent_type = "custom";
};
struct SessionsGet { std::string id; };
struct SessionsTerminate { std::string id; };
struct SessionsApprove { std::string id; };
using SessionCommands = std::variant<SessionsList, SessionsCreate, SessionsGet, SessionsTerminate, SessionsApprove>;
struct Sessions { SessionCommands command; };

struct EscalationsList {};
struct EscalationsApprove {
    std::string id;
    std::string reviewer = "admin";
};
struct EscalationsDeny {
    std::string id;
    std::string reviewer = "admin";
};
using EscalationCommands = std::variant<EscalationsList, EscalationsApprove, EscalationsDeny>;
struct Escalations { EscalationCommands command; };

struct AuditRecent { uint64_t limit = 50; };
struct AuditVerify {};
struct AuditExport { std::string output = "halvorin-audit.json"; };
using AuditCommands = std::variant<AuditRecent, AuditVerify, AuditExport>;
struct Audit { AuditCommands command; };

struct NetworkShow {};
struct NetworkSetMode { std::string mode; };
struct NetworkSetEnforce { std::string mode; };
using NetworkCommands = std::variant<NetworkShow, NetworkSetMode, NetworkSetEnforce>;
struct Network { NetworkCommands command; };

struct EnforcementShow {};
struct EnforcementSetDefault { std::string action; };
struct EnforcementSetCategory {
    std::string category;
    std::string action;
};
using EnforcementCommands = std::variant<EnforcementShow, EnforcementSetDefault, EnforcementSetCategory>;
struct Enforcement { EnforcementCommands command; };

struct FileAccessShow {};
struct FileAccessAdd {
    std::string pattern;
    std::string action = "block";
    std::optional<std::string> description;
};
struct FileAccessRemove { std::string id; };
using FileAccessCommands = std::variant<FileAccessShow, FileAccessAdd, FileAccessRemove>;
struct FileAccess { FileAccessCommands command; };

struct Nhi {};
struct ShadowAi {};

struct ScanSkills {};
using ScanCommands = std::variant<ScanSkills>;
struct Scan { ScanCommands command; };

struct SessionEvents { std::string id; };
struct Setup {
    std::optional<std::string> binary;
    std::optional<std::string> name;
    bool all = false;
};
struct Sandbox { std::vector<std::string> cmd; };
struct Run { std::vector<std::string> command; };

using Commands = std::variant<Status, Events, Policy, Threats, Diffs, Sessions, Escalations, Audit, Network,
                              Enforcement, FileAccess, Nhi, ShadowAi, Scan, SessionEvents, Setup, Sandbox, Run>;

struct Cli {
    std::optional<std::string> socket;  // a path: any non-empty bytes
    std::optional<std::string> api;
    Commands command;
};

// What ends the run before any handler: help, version or a usage error.
struct ParseExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the process arguments; args[0] is the name the tool was invoked under.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace hv::cli
