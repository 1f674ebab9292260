// The containment engine without a network: identifier check, base resolution, the ruleset text
// and file, the `nft` failures, the process-tree walk, status rows, and containment in a real
// cgroup with a fake `nft`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/routes/helpers.hpp"
#include "containment/ruleset.hpp"
#include "containment/support.hpp"
#include "support/cgroup_lab.hpp"
#include "support/temp.hpp"

namespace hv::containment {
namespace {

using namespace hv::containment::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

ContainmentEngine::Options opts(fs::path base, fs::path mount, Resolver r, std::string nft, fs::path dir) {
    ContainmentEngine::Options o;
    o.cgroup_base = std::move(base);
    o.cgroup2_mount = std::move(mount);
    o.resolver = std::move(r);
    o.nft_program = std::move(nft);
    o.ruleset_dir = std::move(dir);
    return o;
}

// -------------------------------------------------------------------------------------------

TEST(ContainmentIds, SafeAndUnsafeIdentifiers) {
    const std::string max(128, 'a');
    struct Case {
        std::string id;
        bool safe;
    } cases[] = {
        {"a1-b2", true},
        {max, true},
        {"0b1c2d3e-aaaa-4bbb-8ccc-0123456789ab", true},
        {"under_score", true},
        {"", false},
        {max + "a", false},
        {"-a", false},
        {"a..b", false},
        {"a.b", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {"a\x01", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_session_id(c.id), c.safe) << c.id;
}

TEST(ContainmentIds, UnsafeIdsAreRefusedWithTheEscapedId) {
    boost::asio::thread_pool pool(1);
    ContainmentEngine engine(pool.get_executor(), opts("/nonexistent/base", "/nonexistent", fake_resolver({}), "nft", "/nonexistent/nft"));
    auto r = run(engine.contain_session("../x", 1, "claude"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Refusing to contain session with unsafe identifier: \"../x\"");
    auto q = run(engine.release_session("a\x01\"\n"));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().to_string(), "Refusing to release session with unsafe identifier: \"a\\u{1}\\\"\\n\"");
    EXPECT_EQ(engine.status().active_sessions, 0u);
}

TEST(ContainmentBase, ResolvedFromTheUnifiedLine) {
    struct Case {
        std::optional<std::string> cgroup;
        std::string mount;
        std::string base;
    } cases[] = {
        {"0::/system.slice/example.service\n", "/sys/fs/cgroup", "/sys/fs/cgroup/system.slice/example.service/halvorin"},
        {"0::/system.slice/example.service\r\n", "/sys/fs/cgroup", "/sys/fs/cgroup/system.slice/example.service/halvorin"},
        {"0::/\n", "/sys/fs/cgroup", "/sys/fs/cgroup/halvorin"},
        {"0::/\n", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/halvorin"},
        {"1:name=systemd:/x\n", "/sys/fs/cgroup", "/sys/fs/cgroup/halvorin"},
        {"9:name=systemd:/\n4:memory:/m\n0::/user.slice/u.scope \n0::/second\n", "/sys/fs/cgroup/unified",
         "/sys/fs/cgroup/unified/user.slice/u.scope/halvorin"},
        {"0::\n", "/sys/fs/cgroup", "/sys/fs/cgroup/halvorin"},
        {std::nullopt, "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/halvorin"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> text;
        if (c.cgroup) text = *c.cgroup;
        EXPECT_EQ(resolve_cgroup_base(text, c.mount).string(), c.base) << c.cgroup.value_or("<none>");
    }
}

TEST(ContainmentRuleset, LevelsAndPathsAsNftNamesThem) {
    EXPECT_EQ(cgroup_level("/sys/fs/cgroup/unified/halvorin/a1-b2", "/sys/fs/cgroup/unified"), 2u);
    EXPECT_EQ(nft_cgroup_path("/sys/fs/cgroup/unified/halvorin/a1-b2"), "unified/halvorin/a1-b2");
    EXPECT_EQ(cgroup_level("/sys/fs/cgroup/system.slice/example.service/halvorin/a1-b2", "/sys/fs/cgroup"), 4u);
    EXPECT_EQ(nft_cgroup_path("/sys/fs/cgroup/system.slice/example.service/halvorin/a1-b2"),
              "system.slice/example.service/halvorin/a1-b2");
    EXPECT_EQ(cgroup_level("/sys/fs/cgroup/halvorin/a1-b2", "/sys/fs/cgroup"), 2u);
    EXPECT_EQ(nft_cgroup_path("/sys/fs/cgroupx/a"), "/sys/fs/cgroupx/a");
    EXPECT_EQ(chain_name("a1-b2"), "contain_a1_b2");
}

TEST(ContainmentRuleset, AddressesSortedByBytesWithoutRepeats) {
    std::vector<std::string> v = {"10.0.0.2", "10.0.0.10", "10.0.0.2", "1.2.3.4", "10.0.0.1"};
    sort_unique(v);
    EXPECT_EQ(v, (std::vector<std::string>{"1.2.3.4", "10.0.0.1", "10.0.0.10", "10.0.0.2"}));
}

// The file nft is given, captured by a fake nft that copies it (and its mode) aside.
struct Recorder {
    test::TempDir dir{"hv-nft"};
    fs::path rules = dir.path() / "rules";
    fs::path capture = dir.path() / "captured";
    fs::path calls = dir.path() / "calls";
    fs::path nft = script(dir, "nft",
                          "echo \"$*\" >> '" + (dir.path() / "calls").string() +
                              "'\n"
                              "if [ \"$1\" = -f ]; then cp \"$2\" '" +
                              (dir.path() / "captured").string() + "'; stat -c %a \"$2\" > '" +
                              (dir.path() / "mode").string() + "'; fi\nexit 0\n");
};

TEST(ContainmentRuleset, GoldenTextForTheDefaultBase) {
    Recorder rec;
    boost::asio::thread_pool pool(1);
    ContainmentEngine engine(pool.get_executor(),
                             opts("/sys/fs/cgroup/halvorin", "/sys/fs/cgroup",
                                  fake_resolver({{"api.anthropic.com:443", {"10.0.0.10", "10.0.0.2"}},
                                                 {"pypi.org:443", {"10.0.0.2"}}}),
                                  rec.nft.string(), rec.rules));
    log::Capture cap(true);
    ASSERT_TRUE(engine.apply_nftables_rules("a1-b2", "/sys/fs/cgroup/halvorin/a1-b2"));
    const std::string text = test::read_file(rec.capture);
    EXPECT_EQ(text,
              "add table inet halvorin\n"
              "add chain inet halvorin contain_a1_b2 { type filter hook output priority 0; policy accept; }\n"
              "add chain inet halvorin contain_a1_b2_filter\n"
              "flush chain inet halvorin contain_a1_b2\n"
              "flush chain inet halvorin contain_a1_b2_filter\n"
              "table inet halvorin {\n"
              "    chain contain_a1_b2 {\n"
              "        type filter hook output priority 0; policy accept;\n"
              "\n"
              "        # Match only traffic from this session's cgroup\n"
              "        socket cgroupv2 level 2 \"halvorin/a1-b2\" jump contain_a1_b2_filter\n"
              "    }\n"
              "\n"
              "    chain contain_a1_b2_filter {\n"
              "        # Allow loopback (daemon communication)\n"
              "        oifname \"lo\" accept\n"
              "        ip daddr 127.0.0.0/8 accept\n"
              "        ip6 daddr ::1 accept\n"
              "\n"
              "        # Allow DNS (UDP + TCP port 53)\n"
              "        udp dport 53 accept\n"
              "        tcp dport 53 accept\n"
              "\n"
              "        # Allow LLM provider IPv4 addresses\n"
              "        ip daddr { 10.0.0.10, 10.0.0.2 } accept\n"
              "\n"
              "        # Default: drop all other egress from contained cgroup\n"
              "        log prefix \"halvorin-contain-drop: \" drop\n"
              "    }\n"
              "}\n");
    EXPECT_EQ(test::read_file(rec.calls), "-f " + (rec.rules / "a1-b2.conf").string() + "\n");
    EXPECT_EQ(test::read_file(rec.dir.path() / "mode"), "600\n");
    EXPECT_EQ(test::mode_of(rec.rules), 0700u);
    EXPECT_FALSE(fs::exists(rec.rules / "a1-b2.conf"));
    auto applied = cap.find("nftables egress restriction applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(*applied[0].field("ipv4"), "2");
    EXPECT_EQ(*applied[0].field("ipv6"), "0");
    // Sixteen of the eighteen hosts did not answer.
    auto failed = cap.find("Failed to resolve LLM provider — will skip in allowlist");
    ASSERT_EQ(failed.size(), 16u);
    EXPECT_EQ(*failed[0].field("domain"), "api.openai.com");
}

TEST(ContainmentRuleset, BothFamiliesAndTheHostsInOrder) {
    std::mutex mu;
    std::vector<std::string> asked;
    log::Capture quiet(true);
    Recorder rec;
    boost::asio::thread_pool pool(1);
    auto resolver = [&](const std::string& hp) -> Result<std::vector<std::string>> {
        {
            std::lock_guard lk(mu);
            asked.push_back(hp);
        }
        if (hp == "github.com:443") return std::vector<std::string>{"fd09::2", "10.9.0.2", "2001:db8::1"};
        return fail("no");
    };
    ContainmentEngine engine(pool.get_executor(),
                             opts("/sys/fs/cgroup/unified/halvorin", "/sys/fs/cgroup/unified", resolver, rec.nft.string(), rec.rules));
    ASSERT_TRUE(engine.apply_nftables_rules("s1", "/sys/fs/cgroup/unified/halvorin/s1"));
    // Asked all at once: every host once, in no particular order.
    std::vector<std::string> hosts;
    for (auto h : kAllowedHosts) hosts.push_back(std::string(h) + ":443");
    std::sort(asked.begin(), asked.end());
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(asked, hosts);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "api.anthropic.com:443"), asked.end());
    const std::string text = test::read_file(rec.capture);
    EXPECT_NE(text.find("        socket cgroupv2 level 2 \"unified/halvorin/s1\" jump contain_s1_filter\n"), std::string::npos);
    EXPECT_NE(text.find("        ip daddr { 10.9.0.2 } accept\n"
                        "\n"
                        "        # Allow LLM provider IPv6 addresses\n"
                        "        ip6 daddr { 2001:db8::1, fd09::2 } accept\n"
                        "\n"
                        "        # Default:"),
              std::string::npos)
        << text;
}

// Every host is looked up at once, and a host that has not answered within 2 s is left out.
TEST(ContainmentRuleset, HostsAreLookedUpAtOnceEachForAtMostTwoSeconds) {
    struct Lookups {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t in_flight = 0, most = 0;
    };
    auto l = std::make_shared<Lookups>();
    auto resolver = [l](const std::string& hp) -> Result<std::vector<std::string>> {
        {
            // Each look-up waits (up to a while) until all of them are under way.
            std::unique_lock lk(l->mu);
            l->most = std::max(l->most, ++l->in_flight);
            l->cv.notify_all();
            l->cv.wait_for(lk, 1500ms, [&] { return l->in_flight == kAllowedHosts.size(); });
            --l->in_flight;
        }
        if (hp == "api.anthropic.com:443") {
            std::this_thread::sleep_for(4s);
            return std::vector<std::string>{"10.9.0.9"};
        }
        if (hp == "github.com:443") return std::vector<std::string>{"10.9.0.2"};
        return fail("no");
    };
    Recorder rec;
    LogLevel debug("debug");
    log::Capture cap(true);
    boost::asio::thread_pool pool(1);
    ContainmentEngine engine(pool.get_executor(), opts("/sys/fs/cgroup/halvorin", "/sys/fs/cgroup", resolver,
                                                       rec.nft.string(), rec.rules));
    ASSERT_TRUE(engine.apply_nftables_rules("s1", "/sys/fs/cgroup/halvorin/s1"));
    {
        std::lock_guard lk(l->mu);
        EXPECT_EQ(l->most, kAllowedHosts.size());
    }
    const std::string text = test::read_file(rec.capture);
    EXPECT_NE(text.find("ip daddr { 10.9.0.2 } accept"), std::string::npos) << text;
    EXPECT_EQ(text.find("10.9.0.9"), std::string::npos) << text;
    bool timed_out = false;
    for (const auto& r : cap.find("Failed to resolve LLM provider — will skip in allowlist"))
        if (*r.field("domain") == "api.anthropic.com") timed_out = *r.field("err") == "no answer within 2 s";
    EXPECT_TRUE(timed_out);
}

TEST(ContainmentRuleset, FailuresOfTheFileAndOfNft) {
    test::TempDir t("hv-nft-fail");
    log::Capture quiet(true);
    boost::asio::thread_pool pool(1);
    const fs::path base = "/sys/fs/cgroup/halvorin";
    auto apply = [&](const std::string& nft, const fs::path& dir) {
        ContainmentEngine engine(pool.get_executor(), opts(base, "/sys/fs/cgroup", fake_resolver({}), nft, dir));
        return engine.apply_nftables_rules("a1-b2", base / "a1-b2");
    };
    const fs::path dir = t.path() / "nft";

    struct Case {
        std::string name;
        std::string body;  // of the fake nft; empty: no such program
        std::string error;
        bool file_left;
    } cases[] = {
        {"silent", "exit 3\n", "nft apply failed: ", false},
        {"stderr", "printf '  \\377oops: bad\\n' >&2\nexit 1\n", "nft apply failed: \xEF\xBF\xBDoops: bad", false},
        {"signal", "kill -9 $$\n", "nft apply failed: ", false},
        {"missing", "", "Failed to execute nft: No such file or directory (os error 2)", true},
    };
    for (const auto& c : cases) {
        const std::string nft = c.body.empty() ? (t.path() / "no-such-nft").string() : script(t, c.name, c.body).string();
        auto r = apply(nft, dir);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_EQ(fs::exists(dir / "a1-b2.conf"), c.file_left) << c.name;
        fs::remove(dir / "a1-b2.conf");
    }

    // A symbolic link at the file's path is not followed.
    const fs::path target = t.write("target", "keep");
    fs::create_symlink(target, dir / "a1-b2.conf");
    auto r = apply(script(t, "ok", "exit 0\n").string(), dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to open nft tmp file " + (dir / "a1-b2.conf").string() +
                                         ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test::read_file(target), "keep");

    // A directory that cannot be made.
    const fs::path file = t.write("plain", "");
    r = apply(script(t, "ok2", "exit 0\n").string(), file / "nft");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to create nft tmp dir " + (file / "nft").string() + ": Not a directory (os error 20)");
}

// -------------------------------------------------------------------------------------------

TEST(ContainmentPids, DepthFirstWalkSkipsBadTokensAndRepeats) {
    test::TempDir proc("hv-proc");
    auto children = [&](int pid, int tid, const std::string& text) {
        test::write_file(proc.path() / std::to_string(pid) / "task" / std::to_string(tid) / "children", text);
    };
    children(1, 1, "2 +3 x -4 99999999999 + 7\n");
    children(2, 2, "6 ");
    children(6, 6, "1");  // a reused pid pointing back up the tree
    children(3, 3, "2 8");
    fs::create_directories(proc.path() / "8" / "task" / "8");  // no children file
    EXPECT_EQ(child_pids_under(proc.path(), 1), (std::vector<uint32_t>{2, 6, 3, 8, 7}));
    EXPECT_TRUE(child_pids_under(proc.path(), 42).empty());
}

TEST(ContainmentPids, ARealShellTree) {
    test::ProcessTree tree;
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(ContainmentEngine::get_child_pids(static_cast<uint32_t>(tree.root())), tree.children());
}

// -------------------------------------------------------------------------------------------

TEST(ContainmentStatusRows, RowsAndStatusJson) {
    boost::asio::thread_pool pool(1);
    ContainmentEngine engine(pool.get_executor(), opts("/nonexistent/base", "/nonexistent", fake_resolver({}), "nft", "/nonexistent"));
    EXPECT_EQ(json::to_string(engine.status()),
              "{\"available\":true,\"active_sessions\":0,\"contained_pid_count\":0,\"sessions\":[]}");
    EXPECT_TRUE(engine.read([](const ContainedSessions& s) { return api::routes::contained_session_rows(s); }).empty());

    ContainedSessions table;
    ContainedSession s;
    s.session_id = "s1";
    s.agent_type = "my-agent";
    s.cgroup_path = std::string("/sys/fs/cgroup/halvorin/s\xff");
    s.root_pid = 9;
    table.emplace("s1", s);
    auto rows = api::routes::contained_session_rows(table);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::to_string(rows[0]),
              "{\"session_id\":\"s1\",\"agent_type\":\"my-agent\",\"root_pid\":9,\"contained_pids\":[],"
              "\"cgroup_path\":\"/sys/fs/cgroup/halvorin/s\xEF\xBF\xBD\"}");
    s.contained_pids = {4, 5};
    table["s1"] = s;
    auto st = status_of(api::routes::contained_session_rows(table));
    EXPECT_EQ(st.active_sessions, 1u);
    EXPECT_EQ(st.contained_pid_count, 2u);
}

// -------------------------------------------------------------------------------------------
// In a real cgroup, with fake programs in place of nft.

TEST(ContainmentCgroup, BaseNotOnCgroup2IsRefused) {
    test::TempDir t("hv-notcg");
    log::Capture quiet(true);
    boost::asio::thread_pool pool(1);
    Recorder rec;
    ContainmentEngine engine(pool.get_executor(),
                             opts(t.path() / "halvorin", "/sys/fs/cgroup", fake_resolver({}), rec.nft.string(), rec.rules));
    auto r = run(engine.contain_session("a1-b2", static_cast<uint32_t>(::getpid()), "claude"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to create cgroup at " + (t.path() / "halvorin" / "a1-b2").string() +
                                         " — is the daemon running with systemd Delegate=yes (or as root outside "
                                         "systemd)?: not a cgroup2 file system");
    EXPECT_FALSE(fs::exists(t.path() / "halvorin"));
    EXPECT_FALSE(fs::exists(rec.calls));
    EXPECT_EQ(engine.status().active_sessions, 0u);
}

// Pid 0 (which cgroup.procs reads as the writer itself) and pids the kernel cannot give out are
// refused before anything is made or moved.
TEST(ContainmentCgroup, PidZeroAndPidsPastTheKernelLimitAreRefused) {
    std::string why;
    auto group = test::TestCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    Recorder rec;
    log::Capture quiet(true);
    boost::asio::thread_pool pool(2);
    ContainmentEngine engine(pool.get_executor(), opts(group->path(), group->mount(), fake_resolver({}), rec.nft.string(), rec.rules));
    const auto own = test::cgroup_of(::getpid(), group->mount());
    ASSERT_TRUE(own);
    const uint32_t pid_max = static_cast<uint32_t>(std::stoul(test::read_file("/proc/sys/kernel/pid_max")));
    for (const uint32_t pid : {0u, pid_max, 1u << 31, UINT32_MAX}) {
        auto r = run(engine.contain_session("p1", pid, "claude"));
        if (test::cgroup_of(::getpid(), group->mount()) != own) {
            test::write_file(*own / "cgroup.procs", std::to_string(::getpid()));
            ADD_FAILURE() << "pid " << pid << " moved the test process itself";
        }
        ASSERT_FALSE(r) << pid;
        EXPECT_EQ(r.error().to_string(), "Refusing to contain session with invalid pid: " + std::to_string(pid) +
                                             " (process ids run from 1 to " + std::to_string(pid_max - 1) + ")");
    }
    EXPECT_FALSE(fs::exists(group->path() / "p1"));
    EXPECT_FALSE(fs::exists(rec.calls));
    EXPECT_EQ(engine.status().active_sessions, 0u);
}

// Containing moves the tree and returns; the look-ups and nft come after, and a release waits for
// them, so the chains it deletes are there.
TEST(ContainmentCgroup, ContainingDoesNotWaitForTheLookUps) {
    std::string why;
    auto group = test::TestCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    auto latch = std::make_shared<Latch>();
    auto resolver = [latch](const std::string&) -> Result<std::vector<std::string>> {
        std::unique_lock lk(latch->mu);
        latch->cv.wait_for(lk, 1s, [&] { return latch->open; });
        return fail("no");
    };
    Recorder rec;
    test::ProcessTree tree;
    ASSERT_TRUE(tree.ok());
    log::Capture quiet(true);
    boost::asio::thread_pool pool(2);
    ContainmentEngine engine(pool.get_executor(), opts(group->path(), group->mount(), resolver, rec.nft.string(), rec.rules));
    ASSERT_TRUE(run(engine.contain_session("t2", static_cast<uint32_t>(tree.root()), "claude")));
    EXPECT_FALSE(fs::exists(rec.calls));  // nft has not run: the look-ups are still waiting
    EXPECT_EQ(test::procs_of(group->path() / "t2").size(), 3u);
    EXPECT_EQ(engine.status().active_sessions, 1u);
    {
        std::lock_guard lk(latch->mu);
        latch->open = true;
    }
    latch->cv.notify_all();
    ASSERT_TRUE(run(engine.release_session("t2")));
    EXPECT_EQ(test::read_file(rec.calls), "-f " + (rec.rules / "t2.conf").string() +
                                              "\n"
                                              "delete chain inet halvorin contain_t2\n"
                                              "delete chain inet halvorin contain_t2_filter\n"
                                              "list table inet halvorin\n"
                                              "delete table inet halvorin\n");
}

TEST(ContainmentCgroup, MissingRootPidAndMissingNft) {
    std::string why;
    auto group = test::TestCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    boost::asio::thread_pool pool(2);
    test::TempDir t("hv-nonft");
    ContainmentEngine engine(pool.get_executor(), opts(group->path(), group->mount(), fake_resolver({}),
                                                       (t.path() / "nft").string(), t.path() / "rules"));
    // A pid the kernel could give out but has not.
    uint32_t ghost = static_cast<uint32_t>(std::stoul(test::read_file("/proc/sys/kernel/pid_max"))) - 1;
    while (fs::exists("/proc/" + std::to_string(ghost))) --ghost;
    LogLevel debug("debug");
    log::Capture cap(true);
    ASSERT_TRUE(run(engine.contain_session("ghost-1", ghost, "codex")));
    auto warned = cap.find("Failed to move PID into cgroup (process may have exited)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("pid"), std::to_string(ghost));
    ASSERT_TRUE(wait_logged(cap, "Failed to apply nftables rules — containment is cgroup-only"));
    auto err = cap.find("Failed to apply nftables rules — containment is cgroup-only");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, log::Level::Error);
    EXPECT_EQ(*err[0].field("err"), "Failed to execute nft: No such file or directory (os error 2)");
    auto moved = cap.find("PIDs moved into containment cgroup");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved[0].field("pid_count"), "1");
    EXPECT_EQ(*moved[0].field("cgroup"), (group->path() / "ghost-1").string());

    auto st = engine.status();
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions[0].contained_pids, std::vector<uint32_t>{ghost});
    EXPECT_EQ(st.sessions[0].agent_type, "codex");
    EXPECT_TRUE(fs::is_directory(group->path() / "ghost-1"));

    // Again: nothing is done.
    cap.clear();
    ASSERT_TRUE(run(engine.contain_session("ghost-1", ghost, "codex")));
    EXPECT_EQ(cap.find("Session already contained, skipping").size(), 1u);
    EXPECT_TRUE(cap.find("Containing AI agent session in cgroup").empty());

    cap.clear();
    ASSERT_TRUE(run(engine.release_session("ghost-1")));
    auto exec_failed = cap.find("Failed to execute nft for chain removal");
    ASSERT_EQ(exec_failed.size(), 2u);
    EXPECT_EQ(*exec_failed[0].field("chain"), "contain_ghost_1");
    EXPECT_EQ(*exec_failed[1].field("chain"), "contain_ghost_1_filter");
    EXPECT_EQ(cap.find("Cgroup removed").size(), 1u);
    EXPECT_EQ(cap.find("Containment released").size(), 1u);
    EXPECT_FALSE(fs::exists(group->path() / "ghost-1"));
    EXPECT_EQ(engine.status().active_sessions, 0u);
}

TEST(ContainmentCgroup, ReleaseReturnsProcessesWhereTheyCameFrom) {
    std::string why;
    auto group = test::TestCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    // The tree starts in a group of its own, which is not the base's parent.
    const fs::path home = group->path() / "home";
    const fs::path base = group->path() / "base" / "halvorin";
    fs::create_directory(home);
    Recorder rec;
    test::ProcessTree tree;
    ASSERT_TRUE(tree.ok());
    test::write_file(home / "cgroup.procs", std::to_string(tree.root()));
    // The children were forked before the move; bring them along.
    for (uint32_t c : tree.children()) test::write_file(home / "cgroup.procs", std::to_string(c));
    ASSERT_EQ(test::procs_of(home).size(), 3u);

    log::Capture quiet(true);
    boost::asio::thread_pool pool(2);
    ContainmentEngine engine(pool.get_executor(), opts(base, group->mount(), fake_resolver({}), rec.nft.string(), rec.rules));
    ASSERT_TRUE(run(engine.contain_session("t1", static_cast<uint32_t>(tree.root()), "claude")));
    EXPECT_EQ(test::procs_of(base / "t1").size(), 3u);
    EXPECT_TRUE(test::procs_of(home).empty());

    ASSERT_TRUE(run(engine.release_session("t1")));
    EXPECT_EQ(test::procs_of(home).size(), 3u);
    EXPECT_FALSE(fs::exists(base / "t1"));
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_EQ(test::read_file(rec.calls), "-f " + (rec.rules / "t1.conf").string() +
                                              "\n"
                                              "delete chain inet halvorin contain_t1\n"
                                              "delete chain inet halvorin contain_t1_filter\n"
                                              "list table inet halvorin\n"
                                              "delete table inet halvorin\n");
}

}  // namespace
}  // namespace hv::containment
