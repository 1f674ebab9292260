#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/log.hpp"
#include "config/config.hpp"
#include "test_util.hpp"

using namespace hv;
using namespace hv::config;
using cfgtest::EnvGuard;
using cfgtest::TempDir;

namespace {

constexpr std::string_view kNotFound = "Config not found — using defaults";
constexpr std::string_view kParseError = "Config parse error — using defaults";
constexpr std::string_view kLoaded = "Config loaded";

// Loads `text` through HALVORIN_CONFIG and the ordinary entry point, checking the one log line.
struct Loaded {
    LoadReport report;
    std::vector<log::Record> records;
};

Loaded load_text(const std::string& text) {
    TempDir dir;
    auto path = dir.write("daemon.toml", text);
    EnvGuard env("HALVORIN_CONFIG", path.string());
    log::Capture cap(true);
    Loaded out{DaemonConfig::load_with_status(), cap.records()};
    EXPECT_EQ(out.report.path, path);
    return out;
}

DaemonConfig ok(const std::string& text) {
    auto l = load_text(text);
    EXPECT_EQ(l.report.status, LoadStatus::Loaded) << text << "\n" << l.report.error;
    return l.report.config;
}

std::string faulty(const std::string& text) {
    auto l = load_text(text);
    EXPECT_EQ(l.report.status, LoadStatus::Faulty) << text;
    EXPECT_EQ(l.report.config, DaemonConfig::defaults()) << text;
    return l.report.error;
}

}  // namespace

TEST(ConfigLoad, MissingFileLogsNotFoundWithPathAndGivesDefaults) {
    TempDir dir;
    auto path = dir / "absent" / "daemon.toml";
    EnvGuard env("HALVORIN_CONFIG", path.string());
    log::Capture cap(true);
    DaemonConfig cfg = DaemonConfig::load();
    EXPECT_EQ(cfg, DaemonConfig::defaults());
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Info);
    EXPECT_EQ(recs[0].message, kNotFound);
    EXPECT_EQ(recs[0].target, "halvorin_daemon::config");
    ASSERT_NE(recs[0].field("path"), nullptr);
    EXPECT_EQ(*recs[0].field("path"), path.string());
}

TEST(ConfigLoad, UnreadableFilesCountAsNotFound) {
    TempDir dir;
    auto bad_utf8 = dir.write("bad.toml", "[daemon]\nlog_level = \"\xff\xfe\"\n");
    std::vector<std::filesystem::path> cases = {dir.path(), bad_utf8, ""};
    for (const auto& p : cases) {
        EnvGuard env("HALVORIN_CONFIG", p.string());
        log::Capture cap(true);
        auto rep = DaemonConfig::load_with_status();
        EXPECT_EQ(rep.status, LoadStatus::NotFound) << p;
        EXPECT_EQ(rep.config, DaemonConfig::defaults());
        auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, kNotFound) << p;
        EXPECT_EQ(*recs[0].field("path"), p.string());
    }
    if (::geteuid() != 0) {
        auto locked = dir.write("locked.toml", "[daemon]\n");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        EnvGuard env("HALVORIN_CONFIG", locked.string());
        log::Capture cap(true);
        EXPECT_EQ(DaemonConfig::load_with_status().status, LoadStatus::NotFound);
    }
}

TEST(ConfigLoad, EmptyOrCommentOnlyFileIsLoadedDefaults) {
    for (std::string text : {"", "# only a comment\n\n# and another\n"}) {
        auto l = load_text(text);
        EXPECT_EQ(l.report.status, LoadStatus::Loaded);
        EXPECT_EQ(l.report.config, DaemonConfig::defaults());
        ASSERT_EQ(l.records.size(), 1u);
        EXPECT_EQ(l.records[0].level, log::Level::Info);
        EXPECT_EQ(l.records[0].message, kLoaded);
        EXPECT_EQ(*l.records[0].field("path"), l.report.path.string());
    }
}

TEST(ConfigLoad, OneWrongValueDiscardsTheWholeFile) {
    auto l = load_text("[daemon]\nlog_level = \"debug\"\n\n[gateway]\nenabled = \"true\"\n");
    EXPECT_EQ(l.report.status, LoadStatus::Faulty);
    EXPECT_EQ(l.report.config, DaemonConfig::defaults());  // the valid [daemon] is not used either
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].level, log::Level::Warn);
    EXPECT_EQ(l.records[0].message, kParseError);
    EXPECT_EQ(*l.records[0].field("path"), l.report.path.string());
    ASSERT_NE(l.records[0].field("err"), nullptr);
    EXPECT_EQ(*l.records[0].field("err"),
              "invalid type: string, expected a boolean for key `gateway.enabled` at line 5 column 11");
}

TEST(ConfigLoad, UnknownTablesAndKeysAreSkippedSilently) {
    auto l = load_text(
        "top = 1\n[Daemon]\nlog_level = \"debug\"\n[extra]\nx = [1, 2]\n[daemon]\nnot_a_member = true\n"
        "[gateway]\nEnabled = false\n");
    EXPECT_EQ(l.report.status, LoadStatus::Loaded);
    EXPECT_EQ(l.report.config, DaemonConfig::defaults());
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].message, kLoaded);
}

TEST(ConfigLoad, ReadsValuesAsWritten) {
    auto cfg = ok(R"(
[daemon]
log_level = "debug"
mode = "observe"
socket_path = "/run/x.sock"

[http_api]
enabled = false
tls_cert = "c.pem"

[siem]
syslog_port = 514
syslog_host = "log.local"

[policy]
bundle_dir = ""

[dlp]
enabled = false
enforce = false

[[dlp.key_routes]]
env_var = "OPENAI_API_KEY"
destination = "api.openai.com"

[[dlp.key_routes]]
env_var = "ANTHROPIC_API_KEY"
destination = ".anthropic.com"

[dlp.pii]
ip_address = true
action = "redact"

[pattern_reload]
enabled = true
check_interval_secs = 0
public_key_hex = ""

[slm]
mode = "edge"
score_threshold = 4294967295
context_window = 9223372036854775807

[model_armor]
mode = "pro"

[enforcement]
default_action = "Block"

[gateway]
bind = "0.0.0.0:9000"
)");
    DaemonConfig want;
    want.daemon = {"debug", "observe", "/run/x.sock"};
    want.http_api.enabled = false;
    want.http_api.tls_cert = "c.pem";
    want.siem.syslog_host = "log.local";
    want.siem.syslog_port = 514;
    want.policy.bundle_dir = "";
    want.dlp.enabled = false;
    want.dlp.enforce = false;
    want.dlp.key_routes = {{"OPENAI_API_KEY", "api.openai.com"}, {"ANTHROPIC_API_KEY", ".anthropic.com"}};
    want.dlp.pii.ip_address = true;
    want.dlp.pii.action = PiiAction::Redact;
    want.pattern_reload.enabled = true;
    want.pattern_reload.check_interval_secs = 0;
    want.pattern_reload.public_key_hex = "";
    want.slm.mode = SlmMode::Edge;
    want.slm.score_threshold = 4294967295u;
    want.slm.context_window = 9223372036854775807ull;
    want.model_armor.mode = ModelArmorMode::Pro;
    want.enforcement.default_action = "Block";
    want.gateway.bind = "0.0.0.0:9000";
    EXPECT_EQ(cfg, want);
}

TEST(ConfigLoad, FaultsOfTheWholeFile) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"[slm]\nscore_threshold = -1\n",
         "invalid value: integer `-1`, expected u32 for key `slm.score_threshold` at line 2 column 19"},
        {"[slm]\nscore_threshold = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[slm]\ncontext_window = -5\n", "invalid value: integer `-5`, expected u64"},
        {"[slm]\nmode = \"Local\"\n", "unknown variant `Local`, expected one of `off`, `local`, `cloud`, `edge`"},
        {"[slm]\nmode = 1\n", "invalid type: integer `1`, expected enum SlmMode"},
        {"[model_armor]\nmode = \"PRO\"\n", "unknown variant `PRO`, expected `heuristic` or `pro`"},
        {"[dlp.pii]\naction = \"Block\"\n", "unknown variant `Block`, expected `redact` or `block`"},
        {"[siem]\nsyslog_port = 70000\n", "invalid value: integer `70000`, expected u16 for key `siem.syslog_port`"},
        {"[siem]\nsyslog_port = \"514\"\n", "invalid type: string, expected u16"},
        {"[siem]\nsplunk_url = 5\n", "invalid type: integer `5`, expected a string for key `siem.splunk_url`"},
        {"daemon = \"x\"\n", "invalid type: string, expected struct DaemonSection for key `daemon` at line 1 column 10"},
        {"slm = true\n", "invalid type: boolean `true`, expected struct SlmConfig"},
        {"model_armor = 1.5\n", "invalid type: floating point `1.5`, expected struct ModelArmorConfig"},
        {"[daemon]\nlog_level = 5\n", "invalid type: integer `5`, expected a string for key `daemon.log_level`"},
        {"[daemon]\nsocket_path = { a = 1 }\n", "invalid type: map, expected a string"},
        {"[daemon]\nlog_level = 1979-05-27\n", "invalid type: datetime, expected a string"},
        {"[http_api]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"[cloud_sync]\nsync_interval_secs = -1\n", "invalid value: integer `-1`, expected u64"},
        {"[pattern_reload]\ncheck_interval_secs = \"60\"\n", "invalid type: string, expected u64"},
        {"[updater]\nmanifest_url = 1\n", "invalid type: integer `1`, expected a string"},
        {"[[dlp.key_routes]]\nenv_var = \"X\"\n",
         "missing field `destination` for key `dlp.key_routes[0]` at line 1 column 1"},
        {"[dlp]\nkey_routes = [\"x\"]\n", "invalid type: string, expected struct DlpKeyRouteEntry"},
        {"[dlp]\nkey_routes = { env_var = \"A\", destination = \"b\" }\n", "invalid type: map, expected a sequence"},
        {"[dlp]\nkey_routes = [[\"A\"]]\n", "invalid length 1, expected struct DlpKeyRouteEntry with 2 elements"},
        {"[dlp]\npii = \"x\"\n", "invalid type: string, expected struct PiiSection"},
        {"[enforcement.categories]\ntool_misuse = 1\n",
         "invalid type: integer `1`, expected a string for key `enforcement.categories.tool_misuse`"},
        {"enforcement = 5\n", "invalid type: integer `5`, expected struct EnforcementSection"},
        {"[enforcement]\ncategories = \"x\"\n", "invalid type: string, expected struct EnforcementCategories"},
        {"[gateway]\nenabled = true\nenabled = false\n", "cannot redefine existing boolean 'enabled' at line 3"},
        {"[gateway\n", "at line 1 column"},
        {"[slm]\nmode = { local = 1 }\n", "invalid type: integer `1`, expected unit"},
        {"[slm]\nmode = { local = {}, cloud = {} }\n", "invalid type: map, expected enum SlmMode"},
        {"[slm]\nmode = { Local = {} }\n", "unknown variant `Local`"},
    };
    for (const auto& c : cases) {
        std::string err = faulty(c.text);
        EXPECT_NE(err.find(c.err), std::string::npos) << c.text << "\ngot: " << err;
    }
}

TEST(ConfigLoad, ErrorsNeverQuoteStringValues) {
    // A token in the wrong place must not reach the log line.
    const std::string secret = "sk-live-0123456789abcdef";
    for (const std::string& text : std::vector<std::string>{
             "[gateway]\nenabled = \"" + secret + "\"\n",
             "[siem]\nsyslog_port = \"" + secret + "\"\n",
             "console = \"" + secret + "\"\n",
             "[dlp]\nkey_routes = [\"" + secret + "\"]\n",
             "[console]\nregistration_token = 98765432109876543210123\n",
             "[console]\nregistration_token = 0x98765432109876543210123\n",
             "[console]\nregistration_token = 9876543210e99999\n",
         }) {
        auto l = load_text(text);
        ASSERT_EQ(l.records.size(), 1u);
        EXPECT_EQ(l.records[0].message, kParseError);
        EXPECT_EQ(l.records[0].line.find(secret), std::string::npos) << l.records[0].line;
        EXPECT_EQ(l.records[0].line.find("987654321"), std::string::npos) << l.records[0].line;
    }
}

TEST(ConfigLoad, BoundaryIntegersAreAccepted) {
    auto cfg = ok("[slm]\nscore_threshold = 0\n[siem]\nsyslog_port = 65535\n[cloud_sync]\nsync_interval_secs = 0\n");
    EXPECT_EQ(cfg.slm.score_threshold, 0u);
    EXPECT_EQ(cfg.siem.syslog_port, 65535);
    EXPECT_EQ(cfg.cloud_sync.sync_interval_secs, 0u);
}

TEST(ConfigLoad, PositionalArrayForm) {
    auto cfg = ok(
        "daemon = [\"debug\", \"observe\"]\n"
        "gateway = [false, \"1.2.3.4:1\", \"ignored\", 42]\n"
        "dlp = [false, true, [[\"KEY\", \"example.com\"], { env_var = \"B\", destination = \".b.org\" }], "
        "[false, true, false, true, true, \"redact\"]]\n"
        "enforcement = [\"alert\", [\"block\", \"quarantine\"]]\n"
        "slm = [\"cloud\"]\n");
    EXPECT_EQ(cfg.daemon.log_level, "debug");
    EXPECT_EQ(cfg.daemon.mode, "observe");
    EXPECT_FALSE(cfg.daemon.socket_path);
    EXPECT_FALSE(cfg.gateway.enabled);
    EXPECT_EQ(cfg.gateway.bind, "1.2.3.4:1");
    EXPECT_FALSE(cfg.dlp.enabled);
    EXPECT_TRUE(cfg.dlp.enforce);
    EXPECT_EQ(cfg.dlp.key_routes, (std::vector<DlpKeyRouteEntry>{{"KEY", "example.com"}, {"B", ".b.org"}}));
    EXPECT_EQ(cfg.dlp.pii, (PiiSection{false, true, false, true, true, PiiAction::Redact}));
    EXPECT_EQ(cfg.enforcement.default_action, "alert");
    EXPECT_EQ(cfg.enforcement.categories.credential_access, "block");
    EXPECT_EQ(cfg.enforcement.categories.data_exfiltration, "quarantine");
    EXPECT_EQ(cfg.enforcement.categories.privilege_escalation, "observe");
    EXPECT_EQ(cfg.slm.mode, SlmMode::Cloud);
    EXPECT_EQ(cfg.slm.cloud_model, "gemma-4-27b-it");
}

TEST(ConfigLoad, OneKeyTableEnumerationForm) {
    auto cfg = ok("[slm]\nmode = { local = {} }\n[model_armor.mode.pro]\n[dlp.pii]\naction = { redact = {} }\n");
    EXPECT_EQ(cfg.slm.mode, SlmMode::Local);
    EXPECT_EQ(cfg.model_armor.mode, ModelArmorMode::Pro);
    EXPECT_EQ(cfg.dlp.pii.action, PiiAction::Redact);
}

TEST(ConfigLoad, InlineTablesAndDottedKeys) {
    auto cfg = ok(
        "enforcement = { default_action = \"block\", categories = { rogue_agent = \"alert\" } }\n"
        "dlp = { key_routes = [{ env_var = \"A\", destination = \"a\" }], pii = { email = false } }\n"
        "gateway.enabled = false\n");
    EXPECT_EQ(cfg.enforcement.default_action, "block");
    EXPECT_EQ(cfg.enforcement.categories.rogue_agent, "alert");
    EXPECT_EQ(cfg.enforcement.categories.tool_misuse, "observe");
    EXPECT_EQ(cfg.dlp.key_routes, (std::vector<DlpKeyRouteEntry>{{"A", "a"}}));
    EXPECT_FALSE(cfg.dlp.pii.email);
    EXPECT_FALSE(cfg.gateway.enabled);

    auto dotted = ok("[enforcement]\ncategories.tool_misuse = \"block\"\n");
    EXPECT_EQ(dotted.enforcement.categories.tool_misuse, "block");
}

TEST(ConfigLoad, EnforcementCategoriesAloneAndMisspelledKeys) {
    auto cfg = ok(
        "[enforcement.categories]\nsupply_chain = \"block\"\nharmful_content = \"\"\n"
        "Tool_Misuse = \"block\"\nrogue-agent = \"block\"\n");
    EnforcementSection want;
    want.categories.supply_chain = "block";
    want.categories.harmful_content = "";
    EXPECT_EQ(cfg.enforcement, want);

    auto only_default = ok("[enforcement]\ndefault_action = \"block\"\n");
    EXPECT_EQ(only_default.enforcement.default_action, "block");
    EXPECT_EQ(only_default.enforcement.categories, EnforcementCategories{});
}

TEST(ConfigLoad, DefaultsMatchTheTable) {
    DaemonConfig d = DaemonConfig::defaults();
    EXPECT_EQ(d, DaemonConfig{});
    EXPECT_EQ(d.daemon.mode, "enforce");
    EXPECT_EQ(d.http_api.bind, "127.0.0.1:7700");
    EXPECT_TRUE(d.dlp.enabled && d.dlp.enforce && d.dlp.key_routes.empty());
    EXPECT_EQ(d.pattern_reload.url.rfind("https://", 0), 0u);
    EXPECT_TRUE(d.pattern_reload.url.ends_with("/v1/patterns.json"));
    EXPECT_TRUE(d.updater.manifest_url.ends_with("/v1/manifest.json"));
    EXPECT_TRUE(d.model_armor.proxy_endpoint.ends_with("/v1/model-armor/scan"));
    EXPECT_TRUE(vendor::crash_report_url().ends_with("/v1/crash"));
    EXPECT_EQ(d.slm.score_threshold, 40u);
    EXPECT_EQ(d.gateway.bind, "127.0.0.1:7710");
    EXPECT_FALSE(d.siem.splunk_token || d.siem.sentinel_key || d.siem.elasticsearch_api_key ||
                 d.console.registration_token || d.slm.gemini_api_key);
}

TEST(ConfigLoad, ModelArmorSection) {
    const std::string kDefaultEndpoint = "https://api.halvorin.io/v1/model-armor/scan";
    struct Case {
        const char* text;
        ModelArmorConfig want;
    } cases[] = {
        {"[model_armor]\nmode = \"pro\"\n", {true, ModelArmorMode::Pro, kDefaultEndpoint, false, false}},
        {"[model_armor]\nmode = \"heuristic\"\nother = 5\n", {true, ModelArmorMode::Heuristic, kDefaultEndpoint, false, false}},
        {"model_armor = []\n", {true, ModelArmorMode::Heuristic, kDefaultEndpoint, false, false}},
        {"model_armor = [false, \"pro\"]\n", {false, ModelArmorMode::Pro, kDefaultEndpoint, false, false}},
        {"model_armor = [true, \"heuristic\", \"https://scan.example/v1/model-armor/scan\", true]\n",
         {true, ModelArmorMode::Heuristic, "https://scan.example/v1/model-armor/scan", true, false}},
        {"model_armor = [false, \"pro\", \"http://127.0.0.1:9/s\", false, true]\n",
         {false, ModelArmorMode::Pro, "http://127.0.0.1:9/s", false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.text).model_armor, c.want) << c.text;
}

TEST(ConfigLoad, ModelArmorSectionFaultsFallBackToDefaults) {
    for (const char* text : {
             "[model_armor]\nmode = \"pro\"\nmode = \"pro\"\n",
             "[model_armor]\nenabled = false\n[model_armor]\nmode = \"pro\"\n",
             "[model_armor]\nmode = \"Pro\"\n",
             "[model_armor]\nproxy_endpoint = 5\n",
             "[model_armor]\nscan_live_traffic = \"yes\"\n",
             "model_armor = [1]\n",
         }) {
        auto l = load_text(text);
        EXPECT_EQ(l.report.status, LoadStatus::Faulty) << text;
        EXPECT_EQ(l.report.config, DaemonConfig::defaults()) << text;
        ASSERT_EQ(l.records.size(), 1u) << text;
        EXPECT_EQ(l.records[0].level, log::Level::Warn);
        EXPECT_EQ(l.records[0].message, kParseError);
    }
    EXPECT_NE(faulty("model_armor = [1]\n").find("expected a boolean"), std::string::npos);
    EXPECT_NE(faulty("[model_armor]\nmode = \"Pro\"\n").find("unknown variant `Pro`, expected `heuristic` or `pro`"),
              std::string::npos);
}

namespace {

// A FIFO or a file past the size bound is refused at once, at start-up as at SIGHUP: defaults.
TEST(ConfigLoad, AFifoOrAHugeFileIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto huge = dir.write("huge.toml", "[daemon]\n");
    std::filesystem::resize_file(huge, 100ull << 20);  // sparse
    for (const auto& p : {fifo, huge}) {
        SCOPED_TRACE(p.string());
        auto text = read_config_file(p);
        EXPECT_FALSE(text);
        EnvGuard env("HALVORIN_CONFIG", p.string());
        log::Capture cap(true);
        auto rep = DaemonConfig::load_with_status();
        EXPECT_EQ(rep.status, LoadStatus::NotFound);
        EXPECT_EQ(rep.config, DaemonConfig::defaults());
    }
}

// A root daemon takes no settings from a file that another user can write: one ERROR naming the
// file and its mode, and the defaults.
TEST(ConfigLoad, RootRefusesAFileOthersCanWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool refused;
    } cases[] = {
        {"root's own 0644", 0644, 0, 0, false},
        {"root's own 0600", 0600, 0, 0, false},
        {"group-writable, root's group", 0664, 0, 0, false},
        {"world-writable", 0666, 0, 0, true},
        {"another owner", 0644, 65534, 0, true},
        {"group-writable, another group", 0664, 0, 65534, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("daemon.toml", "[daemon]\nsocket_path = \"/run/custom.sock\"\n");
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        EnvGuard env("HALVORIN_CONFIG", path.string());
        log::Capture cap(true);
        auto rep = DaemonConfig::load_with_status();
        EXPECT_EQ(rep.status, c.refused ? LoadStatus::Faulty : LoadStatus::Loaded);
        EXPECT_EQ(rep.config.daemon.socket_path.has_value(), !c.refused);
        const auto refused = cap.find("Config file writable by users other than root \u2014 refused, using defaults");
        ASSERT_EQ(refused.size(), c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_EQ(refused[0].level, log::Level::Error);
            EXPECT_NE(refused[0].field("err")->find(path.string()), std::string::npos);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(refused[0].field("err")->find(std::string("mode ") + mode), std::string::npos)
                << *refused[0].field("err");
        }
    }
}

}  // namespace
