#include "command_line.hpp"

#include <gtest/gtest.h>

namespace hv::cli {
namespace {

ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "hv");
    return parse_command_line(words);
}

Cli parsed(std::vector<std::string> words) {
    auto outcome = parse(words);
    if (auto* e = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "status " << e->status << "\n" << e->out << e->err;
        return Cli{};
    }
    return std::get<Cli>(outcome);
}

ParseExit exited(std::vector<std::string> words) {
    auto outcome = parse(words);
    if (auto* e = std::get_if<ParseExit>(&outcome)) return *e;
    ADD_FAILURE() << "parsed without an exit";
    return {};
}

TEST(CommandLine, EventsDefaultsAndForms) {
    for (auto words : std::vector<std::vector<std::string>>{{"events", "-l", "5", "-f"},
                                                            {"events", "--limit=5", "--follow"},
                                                            {"events", "-l5", "-f"},
                                                            {"events", "--limit", "+5", "-f"}}) {
        auto cli = parsed(words);
        auto* e = std::get_if<Events>(&cli.command);
        ASSERT_NE(e, nullptr) << words[1];
        EXPECT_EQ(e->limit, 5u) << words[1];
        EXPECT_TRUE(e->follow) << words[1];
    }
    auto e = std::get<Events>(parsed({"events"}).command);
    EXPECT_EQ(e.limit, 50u);
    EXPECT_FALSE(e.follow);
    EXPECT_EQ(std::get<Events>(parsed({"events", "-l", "18446744073709551615"}).command).limit,
              18446744073709551615ull);
}

TEST(CommandLine, UsageErrorsEndWithTwoOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"events", "--limit", "abc"},
        {"audit", "recent", "--limit", "-1"},
        {"events", "--limit", "0x10"},
        {"events", "--limit", "18446744073709551616"},
        {"events", "--limit", ""},
        {"events", "-l", "1", "-l", "2"},
        {"events", "-f", "-f"},
        {"--socket", "/a", "status", "--socket", "/b"},
        {"--api", "x", "status", "--api", "y"},
        {"status", "--socket", ""},
        {"--socket="},
        {"--socket", "/s"},
        {"policy", "--api", "http://x"},
        {"events", "--version"},
        {"policy", "show", "-V"},
        {"bogus"},
        {"status", "--bogus"},
        {"status", "extra"},
        {"sessions", "create"},
        {"sessions", "get"},
        {"enforcement", "set-category", "credential_access"},
        {"run"},
        {"run", "--"},
        {"sandbox"},
        {"sandbox", "/bin/true"},
        {"sandbox", "--"},
        {"help", "bogus"},
        {"policy", "block-domain", "a\xff"},
        {"file-access", "add", "x", "-d", "\xc3("},
    };
    for (const auto& words : cases) {
        auto e = exited(words);
        std::string joined;
        for (const auto& w : words) joined += w + " ";
        EXPECT_EQ(e.status, 2) << joined;
        EXPECT_TRUE(e.out.empty()) << joined;
        EXPECT_TRUE(e.err.starts_with("error: ")) << joined << "\n" << e.err;
        EXPECT_NE(e.err.find("Usage: hv"), std::string::npos) << joined << "\n" << e.err;
        EXPECT_NE(e.err.find("For more information, try '--help'."), std::string::npos) << joined;
    }
}

TEST(CommandLine, NamedUsageMessages) {
    EXPECT_NE(exited({"--socket", "/s"}).err.find("a subcommand is required but one was not provided"),
              std::string::npos);
    auto limit = exited({"events", "--limit", "abc"}).err;
    EXPECT_NE(limit.find("invalid value 'abc' for '--limit <LIMIT>'"), std::string::npos) << limit;
    EXPECT_NE(exited({"stauts"}).err.find("tip: a similar subcommand exists: 'status'"), std::string::npos);
    EXPECT_NE(exited({"events", "--folow"}).err.find("'--follow'"), std::string::npos);
    EXPECT_NE(exited({"policy", "block-domain", "a\xff"}).err.find("invalid UTF-8"), std::string::npos);
}

TEST(CommandLine, BareCommandOrGroupPrintsHelpOnStandardError) {
    auto top = parse_command_line({"hv"});
    auto& e = std::get<ParseExit>(top);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("Halvorin Security \u2014 Agentic Access Management"), std::string::npos);
    auto scan = exited({"scan"});
    EXPECT_EQ(scan.status, 2);
    EXPECT_TRUE(scan.out.empty());
    EXPECT_NE(scan.err.find("skills"), std::string::npos);
    EXPECT_NE(scan.err.find("On-demand security scans"), std::string::npos);
}

TEST(CommandLine, HelpListsSeventeenCommandsAndHelpButNotSandbox) {
    auto e = exited({"--help"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    size_t last = 0;
    for (const char* name : {"status", "events", "policy", "threats", "diffs", "sessions", "escalations", "audit",
                             "network", "enforcement", "file-access", "nhi", "shadow-ai", "scan", "session-events",
                             "setup", "run", "help"}) {
        size_t at = e.out.find(std::string("\n  ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << e.out;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_EQ(e.out.find("\n  sandbox"), std::string::npos);
    EXPECT_NE(e.out.find("Daemon socket path (default: /var/run/halvorin/daemon.sock)"), std::string::npos);
}

TEST(CommandLine, ShortAndLongAbout) {
    const std::string run_long = "Points the agent's HTTPS traffic at the local inspection proxy";
    auto short_run = exited({"run", "-h"});
    EXPECT_EQ(short_run.status, 0);
    EXPECT_NE(short_run.out.find("Run an AI agent with Halvorin prompt capture enabled"), std::string::npos);
    EXPECT_EQ(short_run.out.find(run_long), std::string::npos);
    EXPECT_NE(exited({"run", "--help"}).out.find(run_long), std::string::npos);
    const std::string sandbox_long = "Typically called by the installed shim, not directly by users.";
    for (auto words : std::vector<std::vector<std::string>>{{"sandbox", "--help"}, {"help", "sandbox"}}) {
        auto e = exited(words);
        EXPECT_EQ(e.status, 0);
        EXPECT_NE(e.out.find(sandbox_long), std::string::npos) << e.out;
    }
    auto nested = exited({"help", "policy", "show"});
    EXPECT_EQ(nested.status, 0);
    EXPECT_NE(nested.out.find("Show current policy"), std::string::npos);
    EXPECT_NE(exited({"policy", "help"}).out.find("block-domain"), std::string::npos);
    EXPECT_EQ(exited({"sessions", "get", "--help"}).status, 0);
}

TEST(CommandLine, VersionAtTopLevelOnly) {
    for (const char* flag : {"--version", "-V"}) {
        auto e = exited({flag});
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "hv 0.1.0\n");
        EXPECT_TRUE(e.err.empty());
    }
}

TEST(CommandLine, GlobalOptionsAnywhere) {
    for (auto words : std::vector<std::vector<std::string>>{{"status", "--socket", "/tmp/s"},
                                                            {"--socket", "/tmp/s", "status"},
                                                            {"--socket=/tmp/s", "status"}}) {
        auto cli = parsed(words);
        EXPECT_EQ(cli.socket, std::optional<std::string>("/tmp/s"));
        EXPECT_FALSE(cli.api);
        EXPECT_TRUE(std::holds_alternative<Status>(cli.command));
    }
    auto cli = parsed({"policy", "show", "--api", "http://h:1"});
    EXPECT_EQ(cli.api, std::optional<std::string>("http://h:1"));
    EXPECT_TRUE(std::holds_alternative<PolicyShow>(std::get<Policy>(cli.command).command));
    // A socket path need not be UTF-8.
    EXPECT_EQ(parsed({"--socket", "/tmp/\xff", "status"}).socket, std::optional<std::string>("/tmp/\xff"));
}

TEST(CommandLine, DefaultsAndPassedWords) {
    EXPECT_EQ(std::get<SessionsList>(std::get<Sessions>(parsed({"sessions", "list"}).command).command).filter, "live");
    EXPECT_EQ(
        std::get<SessionsList>(std::get<Sessions>(parsed({"sessions", "list", "-f", "Whatever"}).command).command).filter,
        "Whatever");
    auto deny = std::get<EscalationsDeny>(std::get<Escalations>(parsed({"escalations", "deny", "X"}).command).command);
    EXPECT_EQ(deny.id, "X");
    EXPECT_EQ(deny.reviewer, "admin");
    EXPECT_EQ(std::get<AuditExport>(std::get<Audit>(parsed({"audit", "export"}).command).command).output,
              "halvorin-audit.json");
    auto create =
        std::get<SessionsCreate>(std::get<Sessions>(parsed({"sessions", "create", "--actor", "me"}).command).command);
    EXPECT_EQ(create.actor, "me");
    EXPECT_EQ(create.agent_type, "custom");
    auto add = std::get<FileAccessAdd>(std::get<FileAccess>(parsed({"file-access", "add", "id_rsa"}).command).command);
    EXPECT_EQ(add.action, "block");
    EXPECT_FALSE(add.description);
    add = std::get<FileAccessAdd>(
        std::get<FileAccess>(parsed({"file-access", "add", "id_rsa", "allow", "-d", "keys"}).command).command);
    EXPECT_EQ(add.action, "allow");
    EXPECT_EQ(add.description, std::optional<std::string>("keys"));
    auto category = std::get<EnforcementSetCategory>(
        std::get<Enforcement>(parsed({"enforcement", "set-category", "credential_access", "block"}).command).command);
    EXPECT_EQ(category.category, "credential_access");
    EXPECT_EQ(category.action, "block");
    auto setup = std::get<hv::cli::Setup>(parsed({"setup"}).command);
    EXPECT_FALSE(setup.binary);
    EXPECT_FALSE(setup.name);
    EXPECT_FALSE(setup.all);
    EXPECT_EQ(std::get<SessionEvents>(parsed({"session-events", ""}).command).id, "");
    EXPECT_TRUE(std::holds_alternative<ScanSkills>(std::get<Scan>(parsed({"scan", "skills"}).command).command));
}

TEST(CommandLine, TrailingWordLists) {
    auto run = parsed({"run", "claude", "--model", "x", "--socket", "/s"});
    EXPECT_EQ(std::get<hv::cli::Run>(run.command).command,
              (std::vector<std::string>{"claude", "--model", "x", "--socket", "/s"}));
    EXPECT_FALSE(run.socket);
    run = parsed({"run", "--socket", "/s", "claude"});
    EXPECT_EQ(std::get<hv::cli::Run>(run.command).command, std::vector<std::string>{"claude"});
    EXPECT_EQ(run.socket, std::optional<std::string>("/s"));
    EXPECT_EQ(std::get<hv::cli::Run>(parsed({"run", "--", "claude", "--x"}).command).command,
              (std::vector<std::string>{"claude", "--x"}));
    EXPECT_EQ(std::get<hv::cli::Run>(parsed({"run", "claude", "-h"}).command).command,
              (std::vector<std::string>{"claude", "-h"}));
    EXPECT_EQ(std::get<Sandbox>(parsed({"sandbox", "--", "/bin/true", "-x"}).command).cmd,
              (std::vector<std::string>{"/bin/true", "-x"}));
    EXPECT_EQ(std::get<Sandbox>(parsed({"sandbox", "--", "/bin/true", "--", "--socket"}).command).cmd,
              (std::vector<std::string>{"/bin/true", "--", "--socket"}));
}

}  // namespace
}  // namespace hv::cli
