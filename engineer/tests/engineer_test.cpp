// The agent's settings and token search, its argument records and the literal of confirmations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "lib/args.hpp"
#include "lib/config.hpp"
#include "lib/literal.hpp"
#include "support/temp.hpp"

namespace hv::engineer {
namespace {

namespace fs = std::filesystem;
using hv::test::EnvGuard;

TEST(EngineerConfig, SetEmptyUnsetAndNonUtf8) {
    EnvGuard a("HV_LLAMA_URL", "");
    EnvGuard b("HV_ENGINEER_MODEL", std::string("q\xff"));
    EnvGuard c("HV_LLAMA_KEY", std::nullopt);
    EnvGuard d("HV_SECURITY_URL", " http://x/v1 ");
    EnvGuard e("HV_SECURITY_MODEL", std::nullopt);
    EnvGuard f("HV_API_BASE", std::nullopt);
    const auto cfg = EngineerConfig::from_env(false);
    EXPECT_EQ(cfg.llama_url, "");
    EXPECT_EQ(cfg.model, "qwen2.5-3b-instruct");
    EXPECT_EQ(cfg.llama_key.size(), 7u);
    EXPECT_EQ(cfg.security_url, " http://x/v1 ");
    EXPECT_EQ(cfg.security_model, "zysec-7b");
    EXPECT_EQ(cfg.daemon->base(), "http://127.0.0.1:7700");
    EXPECT_FALSE(cfg.allow_writes);
    {
        EnvGuard g("HV_LLAMA_URL", std::nullopt);
        EXPECT_EQ(EngineerConfig::from_env(true).llama_url, "http://127.0.0.1:8081/v1");
    }
}

TEST(ToolErrForms, DisplayAndDebug) {
    const ToolErr e("daemon GET /x -> 404 Not Found \"q\"");
    EXPECT_EQ(e.message(), "daemon GET /x -> 404 Not Found \"q\"");
    EXPECT_EQ(e.debug(), R"(ToolErr("daemon GET /x -> 404 Not Found \"q\""))");
}

// A temporary root for the fixed paths, a home, and none of the token variables.
class TokenSearch : public ::testing::Test {
protected:
    fs::path home() const { return root_.path() / "home" / "u"; }
    fs::path sys(const std::string& p) const { return root_.path() / p; }
    void put(const fs::path& p, const std::string& text) const { hv::test::write_file(p, text); }

    hv::test::TempDir root_{"hv-engineer-token"};
    EnvGuard root_env_{"HALVORIN_TEST_ROOT", root_.path().string()};
    EnvGuard home_env_{"HOME", (root_.path() / "home" / "u").string()};
    EnvGuard t1_{"HV_API_TOKEN", std::nullopt};
    EnvGuard t2_{"HV_API_TOKEN_READONLY", std::nullopt};
    EnvGuard t3_{"HV_API_TOKEN_FILE", std::nullopt};
};

TEST_F(TokenSearch, VariableTrimmedOrPassedOver) {
    put(home() / ".config/halvorin/api-token", "from-file\n");
    {
        EnvGuard v("HV_API_TOKEN", "   ");
        EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "from-file");
    }
    EnvGuard v("HV_API_TOKEN", " \n tok en\r\n");
    EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "tok en");
}

TEST_F(TokenSearch, TokenFileVariableComesFirstForTheFullScopeOnly) {
    put(root_.path() / "elsewhere", "first\n");
    put(home() / ".config/halvorin/api-token", "second");
    put(home() / ".config/halvorin/api-token-readonly", "ro");
    EnvGuard f("HV_API_TOKEN_FILE", (root_.path() / "elsewhere").string());
    EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "first");
    EXPECT_EQ(read_first_token("HV_API_TOKEN_READONLY", "api-token-readonly"), "ro");
    EXPECT_EQ(Daemon::from_env_scoped(false).token(), "first");
    EXPECT_EQ(Daemon::from_env_scoped(true).token(), "ro");
}

TEST_F(TokenSearch, WithoutHomeTheFixedPathsInOrder) {
    EnvGuard h("HOME", std::nullopt);
    put(sys("var/lib/halvorin/api-token"), "var");
    EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "var");
    put(sys("root/.config/halvorin/api-token"), "root");
    EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "root");
}

TEST_F(TokenSearch, ReadOnlyScopeFallsBackToTheFullToken) {
    put(sys("var/lib/halvorin/api-token"), "full\n");
    EXPECT_EQ(Daemon::from_env_scoped(true).token(), "full");
    EnvGuard h("HOME", std::nullopt);
    hv::test::TempDir empty("hv-engineer-empty");
    EnvGuard r("HALVORIN_TEST_ROOT", empty.path().string());
    EXPECT_FALSE(Daemon::from_env_scoped(true).token().has_value());
}

// Candidates that are skipped without a word: blank, not UTF-8, a directory, a FIFO (never
// waited on), a file over 64 KiB.
TEST_F(TokenSearch, UnusableCandidatesAreSkipped) {
    put(sys("var/lib/halvorin/api-token"), "last");
    const fs::path home_token = home() / ".config/halvorin/api-token";
    const fs::path root_token = sys("root/.config/halvorin/api-token");
    fs::create_directories(root_token);  // a directory
    for (const std::string& text : {std::string(" \n\t"), std::string("t\xff"), std::string(70 * 1024, 'a')}) {
        put(home_token, text);
        EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "last") << text.size();
    }
    fs::remove(home_token);
    ASSERT_EQ(::mkfifo(home_token.c_str(), 0600), 0);
    EXPECT_EQ(read_first_token("HV_API_TOKEN", "api-token"), "last");
}

struct ReadCase {
    const char* record;
    std::string text;
    const char* expected;  // "ok:<fields>" or the error text
};

template <class T>
std::string read_as(const std::string& text, std::string (*show)(const T&)) {
    auto r = read_args<T>(text);
    return r ? "ok:" + show(*r) : r.error();
}

std::string read_case(const ReadCase& c) {
    const std::string rec = c.record;
    if (rec == "NoArgs") return read_as<NoArgs>(c.text, +[](const NoArgs&) { return std::string(); });
    if (rec == "PathArg") return read_as<PathArg>(c.text, +[](const PathArg& a) { return a.path; });
    if (rec == "EnforceArgs")
        return read_as<EnforceArgs>(c.text, +[](const EnforceArgs& a) { return std::string(a.enabled ? "true" : "false"); });
    if (rec == "ModeArgs") return read_as<ModeArgs>(c.text, +[](const ModeArgs& a) { return a.mode; });
    if (rec == "ProposeArgs")
        return read_as<ProposeArgs>(c.text,
                                    +[](const ProposeArgs& a) { return a.kind + "|" + a.target + "|" + a.reason; });
    return "unknown record";
}

TEST(ToolArgs, ReadingTable) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const ReadCase cases[] = {
        {"NoArgs", "{}", "ok:"},
        {"NoArgs", " null ", "ok:"},
        {"NoArgs", "[]", "ok:"},
        {"NoArgs", R"({"a":[1,{"b":null}],"c":"x"})", "ok:"},
        {"NoArgs", "[1]", "trailing characters at line 1 column 2"},
        {"NoArgs", "", "EOF while parsing a value at line 1 column 0"},
        {"NoArgs", "   ", "EOF while parsing a value at line 1 column 3"},
        {"NoArgs", "\"x\"", "invalid type: string \"x\", expected struct NoArgs at line 1 column 3"},
        {"NoArgs", "{} {}", "trailing characters at line 1 column 4"},
        {"NoArgs", "{\"a\":" + deep + "}", "recursion limit exceeded at line 1 column 132"},
        {"NoArgs", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"NoArgs", "{1:2}", "key must be a string at line 1 column 2"},
        {"PathArg", "{}", "missing field `path` at line 1 column 2"},
        {"PathArg", "null", "invalid type: unit value, expected struct PathArg at line 1 column 4"},
        {"PathArg", R"(["/etc/x"])", "ok:/etc/x"},
        {"PathArg", "[]", "invalid length 0, expected struct PathArg with 1 element at line 1 column 2"},
        {"PathArg", R"({"path":" a ","x":true})", "ok: a "},
        {"PathArg", R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"PathArg", R"({"path":null})", "invalid type: unit value, expected a string at line 1 column 12"},
        {"EnforceArgs", R"({"enabled":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {"EnforceArgs", R"({"enabled":false})", "ok:false"},
        {"ModeArgs", R"({"mode":"extreme"})", "ok:extreme"},
        {"ProposeArgs", R"({"reason":"r","x":1,"target":"t","kind":"k"})", "ok:k|t|r"},
        {"ProposeArgs", R"({"kind":"k"})", "missing field `target` at line 1 column 12"},
        {"ProposeArgs", R"({"kind":"k","kind":"j"})", "duplicate field `kind` at line 1 column 18"},
        {"ProposeArgs", R"(["k","t"])", "invalid length 2, expected struct ProposeArgs with 3 elements at line 1 column 9"},
        {"ProposeArgs", "1.5", "invalid type: floating point `1.5`, expected struct ProposeArgs at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_case(c), c.expected) << c.record << " from " << c.text.substr(0, 60);
}

// Deep nesting, big strings and bad text end in the reader's error with a bounded stack.
TEST(ToolArgs, HostileTexts) {
    const std::string deep = "{\"a\":" + std::string(100000, '[') ;
    EXPECT_NE(read_args<NoArgs>(deep).error().find("recursion limit exceeded"), std::string::npos);
    const std::string big = "{\"path\":\"" + std::string(1 << 20, 'x') + "\"}";
    ASSERT_TRUE(read_args<PathArg>(big));
    EXPECT_EQ(read_args<PathArg>(big)->path.size(), std::size_t{1} << 20);
    EXPECT_FALSE(read_args<PathArg>(std::string("{\"path\":\"\xff\"}")));
    EXPECT_FALSE(read_args<PathArg>(R"({"path":"\ud800"})"));
    EXPECT_EQ(read_args<PathArg>(R"({"path":"a"} {"path":"b"})").error(), "trailing characters at line 1 column 14");
}

TEST(ConfirmLiteral, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\nc", R"("a\"b\nc")"},
        {"e\xcc\x81", R"("e\u{301}")"},
        {"bücher.de", "\"bücher.de\""},
        {"~/.ssh/*", R"("~/.ssh/*")"},
        {std::string("t\t\r\\\0x", 6), R"("t\t\r\\\0x")"},
        {"a b\xc2\xa0" "c\xe2\x80\x8b" "d\x7f", R"("a b\u{a0}c\u{200b}d\u{7f}")"},
        {"\xe2\x80\xa8\xee\x80\x80", R"("\u{2028}\u{e000}")"},
        {"it's", "\"it's\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_literal(in), out);
}

}  // namespace
}  // namespace hv::engineer
