#include <gtest/gtest.h>

#include <map>

#include "common/paths.hpp"
#include "config/config.hpp"
#include "test_util.hpp"

using namespace hv;
using namespace hv::config;

namespace {

PathEnv fake(uid_t uid, std::map<std::string, std::string> vars, std::optional<std::string> pw = std::nullopt) {
    PathEnv env;
    env.euid = uid;
    env.getenv = [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.passwd_home = [pw] { return pw; };
    return env;
}

}  // namespace

TEST(ConfigPath, FollowsEnvironmentAndUser) {
    cfgtest::EnvGuard root("HALVORIN_TEST_ROOT", std::nullopt);
    struct Case {
        const char* what;
        uid_t uid;
        std::map<std::string, std::string> vars;
        std::optional<std::string> pw;
        std::string want;
    } cases[] = {
        {"root ignores HOME and XDG", 0, {{"HOME", "/root"}, {"XDG_CONFIG_HOME", "/x"}}, "/root",
         "/etc/halvorin/daemon.toml"},
        {"explicit file as root", 0, {{"HALVORIN_CONFIG", "/srv/h.toml"}}, {}, "/srv/h.toml"},
        {"explicit file as user, verbatim", 1000, {{"HALVORIN_CONFIG", "rel/../h.toml"}, {"HOME", "/home/u"}}, {},
         "rel/../h.toml"},
        {"empty explicit value", 1000, {{"HALVORIN_CONFIG", ""}, {"HOME", "/home/u"}}, {}, ""},
        {"explicit value not UTF-8 counts as unset", 0, {{"HALVORIN_CONFIG", "/bad\xff"}}, {},
         "/etc/halvorin/daemon.toml"},
        {"absolute XDG", 1000, {{"XDG_CONFIG_HOME", "/home/u/.cfg"}, {"HOME", "/home/u"}}, {},
         "/home/u/.cfg/halvorin/daemon.toml"},
        {"relative XDG is ignored", 1000, {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, {},
         "/home/u/.config/halvorin/daemon.toml"},
        {"empty XDG is ignored", 1000, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, {},
         "/home/u/.config/halvorin/daemon.toml"},
        {"empty HOME uses the password database", 1000, {{"HOME", ""}}, "/home/pw",
         "/home/pw/.config/halvorin/daemon.toml"},
        {"unset HOME uses the password database", 1000, {}, "/home/pw", "/home/pw/.config/halvorin/daemon.toml"},
        {"no home at all", 1000, {}, {}, "/tmp/halvorin/daemon.toml"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_path(fake(c.uid, c.vars, c.pw)).string(), c.want) << c.what;
}

TEST(ConfigPath, RootPathGoesThroughTheSystemSeam) {
    cfgtest::EnvGuard root("HALVORIN_TEST_ROOT", "/tmp/fake-root");
    EXPECT_EQ(config_path(fake(0, {})).string(), "/tmp/fake-root/etc/halvorin/daemon.toml");
}

TEST(ConfigPath, ProcessEnvironment) {
    cfgtest::EnvGuard cfg("HALVORIN_CONFIG", "/some/where.toml");
    EXPECT_EQ(config_path(), "/some/where.toml");
    auto env = PathEnv::current();
    EXPECT_EQ(env.euid, ::geteuid());
    EXPECT_EQ(env.getenv("HALVORIN_CONFIG"), "/some/where.toml");
}

TEST(SiemConfig, TargetsInFixedOrderWhenComplete) {
    using T = SiemTarget;
    struct Case {
        const char* what;
        SiemSection s;
        std::vector<SiemTarget> want;
    };
    SiemSection all;
    all.sentinel_key = "k";
    all.sentinel_workspace_id = "ws";
    all.syslog_port = 514;
    all.syslog_host = "log";
    all.elasticsearch_api_key = "ek";
    all.elasticsearch_index = "idx";
    all.elasticsearch_url = "https://es";
    all.splunk_index = "main";
    all.splunk_token = "st";
    all.splunk_url = "https://splunk";

    std::vector<Case> cases;
    cases.push_back({"nothing", {}, {}});
    cases.push_back({"all four", all,
                     {T{T::Splunk{"https://splunk", "st", "main"}}, T{T::Elasticsearch{"https://es", "idx", "ek"}},
                      T{T::Syslog{"log", 514, 16}}, T{T::Sentinel{"ws", "k", "HalvorinEvents"}}}});
    SiemSection s1;
    s1.splunk_url = "u";
    s1.syslog_host = "h";
    s1.elasticsearch_url = "e";
    s1.elasticsearch_api_key = "k";
    s1.sentinel_key = "k";
    s1.splunk_index = "i";
    cases.push_back({"incomplete targets are left out", s1, {}});
    SiemSection s2;
    s2.splunk_url = "";
    s2.splunk_token = "t";
    s2.elasticsearch_url = "e";
    s2.elasticsearch_index = "i";
    cases.push_back({"optional parts absent, empty text counts as set", s2,
                     {T{T::Splunk{"", "t", std::nullopt}}, T{T::Elasticsearch{"e", "i", std::nullopt}}}});
    SiemSection s3;
    s3.syslog_port = 0;
    s3.syslog_host = "h";
    cases.push_back({"port 0 is a port", s3, {T{T::Syslog{"h", 0, 16}}}});

    for (const auto& c : cases) {
        DaemonConfig cfg;
        cfg.siem = c.s;
        SiemConfig got = cfg.to_siem_config();
        EXPECT_EQ(got.targets, c.want) << c.what;
        EXPECT_EQ(got.enabled, !c.want.empty()) << c.what;
    }
}

TEST(SiemConfig, ReadFromFileKeysInAnyOrder) {
    auto cfg = DaemonConfig::parse(
        "[siem]\nsentinel_key = \"k\"\nsentinel_workspace_id = \"w\"\nsyslog_port = 514\nsyslog_host = \"h\"\n"
        "elasticsearch_index = \"i\"\nelasticsearch_url = \"e\"\nsplunk_token = \"t\"\nsplunk_url = \"s\"\n"
        "Splunk_URL = \"ignored\"\n");
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    auto siem = cfg->to_siem_config();
    ASSERT_EQ(siem.targets.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<SiemTarget::Splunk>(siem.targets[0].value));
    EXPECT_TRUE(std::holds_alternative<SiemTarget::Elasticsearch>(siem.targets[1].value));
    EXPECT_TRUE(std::holds_alternative<SiemTarget::Syslog>(siem.targets[2].value));
    EXPECT_TRUE(std::holds_alternative<SiemTarget::Sentinel>(siem.targets[3].value));
    EXPECT_TRUE(siem.enabled);
}

TEST(DlpRoutes, OneRoutePerEntryInOrder) {
    std::vector<DlpKeyRouteEntry> routes = {{"A", "a.com"}, {"B", ".b.com"}, {"A", "c.com"}};
    EXPECT_EQ(dlp_route_configs(routes),
              (std::vector<DlpRouteConfig>{{"A", "a.com"}, {"B", ".b.com"}, {"A", "c.com"}}));
    EXPECT_TRUE(dlp_route_configs({}).empty());
}
