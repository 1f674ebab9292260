#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/toml_emitter.hpp"
#include "test_util.hpp"

using namespace hv;
using namespace hv::config;
using cfgtest::TempDir;

namespace {

std::string golden() { return cfgtest::read_file(std::filesystem::path(HV_SOURCE_DIR) / "daemon/tests/config/default.toml"); }

std::string text_of(const DaemonConfig& c) {
    auto t = c.to_toml();
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? *t : std::string();
}

DaemonConfig reparse(const std::string& text) {
    auto r = DaemonConfig::parse(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string()) << "\n" << text;
    return r ? *r : DaemonConfig{};
}

}  // namespace

TEST(ConfigWrite, DefaultsEqualTheGoldenFile) {
    EXPECT_EQ(text_of(DaemonConfig::defaults()), golden());
    EXPECT_EQ(reparse(golden()), DaemonConfig::defaults());
}

TEST(ConfigWrite, WriteFileCreatesParentsWithMode0600) {
    TempDir dir;
    auto path = dir / "a/b/c/daemon.toml";
    auto text = DaemonConfig::defaults().to_toml();
    ASSERT_TRUE(text);
    auto r = write_file(path, *text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(cfgtest::read_file(path), golden());
    EXPECT_EQ(cfgtest::mode_of(path), 0600u);
    // Nothing but the file is left in its directory.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(path.parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ConfigWrite, WriteFileReplacesWithoutFollowingLinks) {
    TempDir dir;
    auto victim = dir.write("victim", "precious\n");
    auto link = dir / "daemon.toml";
    std::filesystem::create_symlink(victim, link);
    ASSERT_TRUE(write_file(link, "[daemon]\n"));
    EXPECT_EQ(cfgtest::read_file(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(cfgtest::read_file(link), "[daemon]\n");

    // An existing readable file becomes private: it holds tokens.
    auto open_file = dir.write("open.toml", "old\n");
    ::chmod(open_file.c_str(), 0644);
    ASSERT_TRUE(write_file(open_file, "new\n"));
    EXPECT_EQ(cfgtest::read_file(open_file), "new\n");
    EXPECT_EQ(cfgtest::mode_of(open_file), 0600u);
}

TEST(ConfigWrite, WriteFileFailures) {
    TempDir dir;
    std::filesystem::create_directory(dir / "isdir");
    auto r = write_file(dir / "isdir", "x");
    EXPECT_FALSE(r);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "isdir"));
    EXPECT_FALSE(write_file("", "x"));
    // A parent that cannot be a directory: the write reports it.
    auto blocker = dir.write("file", "");
    auto r2 = write_file(blocker / "sub" / "daemon.toml", "x");
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().to_string().find("Not a directory"), std::string::npos) << r2.error().to_string();
}

TEST(ConfigWrite, LayoutOfSetMembersAndLists) {
    DaemonConfig c;
    c.daemon.socket_path = "/run/h.sock";
    c.console.registration_token = "tok";
    c.siem.syslog_port = 514;
    c.dlp.key_routes = {{"A_KEY", "a.com"}, {"B_KEY", ".b.com"}};
    c.slm.model_path = "";
    c.slm.dataset_max_mb = 7;
    std::string t = text_of(c);
    EXPECT_NE(t.find("[daemon]\nlog_level = \"info\"\nmode = \"enforce\"\nsocket_path = \"/run/h.sock\"\n\n[http_api]"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("[console]\nregistration_token = \"tok\"\n\n[siem]\nsyslog_port = 514\n\n[policy]\n\n[dlp]\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("[dlp]\nenabled = true\nenforce = true\n\n[[dlp.key_routes]]\nenv_var = \"A_KEY\"\n"
                     "destination = \"a.com\"\n\n[[dlp.key_routes]]\nenv_var = \"B_KEY\"\ndestination = \".b.com\"\n"
                     "\n[dlp.pii]\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("key_routes = []"), std::string::npos);
    EXPECT_NE(t.find("[slm]\nmode = \"off\"\nmodel_path = \"\"\ncloud_model = \"gemma-4-27b-it\"\ncontext_window = 20\n"
                     "score_threshold = 40\ncapture_dataset = false\ndataset_max_mb = 7\n\n[model_armor]"),
              std::string::npos)
        << t;
    EXPECT_EQ(reparse(t), c);
}

TEST(ConfigWrite, HostileStringsRoundTripAndAddNothing) {
    const std::vector<std::string> hostile = {
        "a\"\nb = 1\n[extra]\nc = \"",
        "back\\slash\\\"",
        "]\n[[dlp.key_routes]]\nenv_var = \"X\"",
        "tab\tcr\rff\fbs\bnul",
        std::string("nul\0inside", 10),
        "\x01\x1f\x7f del",
        "'''\"\"\" quotes",
        "unicode é ✓ 😀",
        "",
        "# not a comment",
    };
    DaemonConfig c;
    size_t i = 0;
    auto next = [&] { return hostile[i++ % hostile.size()]; };
    c.daemon.log_level = next();
    c.daemon.mode = next();
    c.daemon.socket_path = next();
    c.http_api.bind = next();
    c.console.url = next();
    c.console.registration_token = next();
    c.siem.splunk_token = next();
    c.siem.sentinel_key = next();
    c.policy.bundle_dir = next();
    c.dlp.key_routes = {{next(), next()}, {next(), next()}};
    c.slm.gemini_api_key = next();
    c.slm.cloud_model = next();
    c.enforcement.default_action = next();
    c.enforcement.categories.tool_misuse = next();
    c.enforcement.categories.harmful_content = next();
    c.gateway.bind = next();
    std::string t = text_of(c);
    EXPECT_EQ(reparse(t), c);
    // Only our own seventeen headers (two of them list elements here) start a line.
    size_t headers = 0;
    std::istringstream lines(t);
    for (std::string l; std::getline(lines, l);) headers += !l.empty() && l[0] == '[';
    EXPECT_EQ(headers, 19u) << t;
}

TEST(ConfigWrite, RefusesWhatTomlCannotHold) {
    DaemonConfig c;
    c.console.url = std::string("bad \xff utf-8");
    EXPECT_FALSE(c.to_toml());
    DaemonConfig big;
    big.cloud_sync.sync_interval_secs = 9223372036854775808ull;
    EXPECT_FALSE(big.to_toml());
    EXPECT_TRUE(valid_utf8("ok é"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_EQ(toml_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(toml_string("x\t\b\f\r\x7f\u00e9y"), "\"x\\t\\b\\f\\r\\u007F\u00e9y\"");
    EXPECT_EQ(toml_string(""), "\"\"");
}

TEST(ConfigWrite, HandWrittenFileIsRewrittenWhole) {
    const std::string hand = R"(# my settings
[daemon]
mode = "observe"   # trailing comment
unknown_key = 1

[console]

[extra]
x = 1

[gateway]
bind = "0.0.0.0:9000"
)";
    auto cfg = reparse(hand);
    cfg.enforcement.default_action = "alert";
    std::string t = text_of(cfg);
    EXPECT_EQ(t.find('#'), std::string::npos);
    EXPECT_EQ(t.find("unknown_key"), std::string::npos);
    EXPECT_EQ(t.find("[extra]"), std::string::npos);
    EXPECT_EQ(t.find("socket_path"), std::string::npos);
    EXPECT_NE(t.find("[daemon]\nlog_level = \"info\"\nmode = \"observe\"\n\n"), std::string::npos);
    EXPECT_NE(t.find("[console]\n\n[siem]\n"), std::string::npos);
    EXPECT_NE(t.find("[enforcement]\ndefault_action = \"alert\"\n\n[enforcement.categories]\n"), std::string::npos);
    EXPECT_NE(t.find("[gateway]\nenabled = true\nbind = \"0.0.0.0:9000\"\n"), std::string::npos);
    EXPECT_EQ(reparse(t), cfg);
}

TEST(ConfigWrite, SaveThenLoadThroughTheEnvironment) {
    TempDir dir;
    auto path = dir / "etc" / "daemon.toml";
    cfgtest::EnvGuard env("HALVORIN_CONFIG", path.string());
    DaemonConfig c;
    c.enforcement.categories.tool_misuse = "block";
    c.siem.splunk_url = "https://splunk";
    c.siem.splunk_token = "t";
    ASSERT_TRUE(write_file(config_path(), *c.to_toml()));
    log::Capture cap(true);
    auto rep = DaemonConfig::load_with_status();
    EXPECT_EQ(rep.status, LoadStatus::Loaded);
    EXPECT_EQ(rep.config, c);
    EXPECT_TRUE(cap.contains("Config loaded"));
}

TEST(ConfigJson, EnforcementAndPiiObjectsInDeclarationOrder) {
    EnforcementSection e;
    e.default_action = "block";
    e.categories.harmful_content = "alert";
    auto j = to_json(e).dump();
    EXPECT_EQ(j,
              R"({"default_action":"block","categories":{"credential_access":"observe","data_exfiltration":"observe",)"
              R"("privilege_escalation":"observe","prompt_injection":"observe","supply_chain":"observe",)"
              R"("excessive_agency":"observe","output_handling":"observe","memory_poisoning":"observe",)"
              R"("tool_misuse":"observe","rogue_agent":"observe","system_prompt_leakage":"observe",)"
              R"("mcp_tool_poisoning":"observe","harmful_content":"alert"}})");
    PiiSection p;
    p.action = PiiAction::Redact;
    EXPECT_EQ(to_json(p).dump(),
              R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"redact"})");
    EXPECT_EQ(name(SlmMode::Edge), "edge");
    EXPECT_EQ(name(ModelArmorMode::Heuristic), "heuristic");
    EXPECT_EQ(name(PiiAction::Block), "block");
}
