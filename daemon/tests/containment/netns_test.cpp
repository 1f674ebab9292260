// Containment with the real nft, in a network namespace the test makes: a contained tree can
// reach loopback and the allow-listed address only, and release undoes everything.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "containment/support.hpp"
#include "support/cgroup_lab.hpp"
#include "support/netns.hpp"
#include "support/temp.hpp"

namespace hv::containment {
namespace {

using namespace hv::containment::testing;
namespace fs = std::filesystem;

// The exit code of a connect attempt with a one-second limit (0 connected, 124 timed out), made by
// a shell that first moves itself into `group` when one is given.
int try_connect(const std::optional<fs::path>& group, const std::string& ip, uint16_t port) {
    std::string cmd;
    if (group) cmd = "echo $$ > '" + (*group / "cgroup.procs").string() + "' || exit 99; ";
    cmd += "exec timeout 1 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) + "' 2>/dev/null";
    return test::run_quiet({"sh", "-c", cmd});
}

struct NftResult {
    int status = -1;
    std::string out;
};

NftResult list_table() {
    test::TempDir t("hv-nft-list");
    const std::string out = (t.path() / "out").string();
    NftResult r;
    r.status = test::run_quiet({"sh", "-c", "nft list table inet halvorin > '" + out + "' 2>&1"});
    r.out = test::read_file(out);
    return r;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ContainmentNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (test::run_quiet({"nft", "--version"}) != 0) GTEST_SKIP() << "nft is not installed";
        group_ = test::TestCgroup::make(why);
        if (!group_) GTEST_SKIP() << why;
        lab_ = test::NetnsLab::enter(why);
        if (!lab_) GTEST_SKIP() << why;
        // Made after the lab, so its threads (and the nft they start) live in the lab's namespace.
        pool_.emplace(2);
    }
    void TearDown() override {
        if (pool_) {
            pool_->join();
            pool_.reset();
        }
        lab_.reset();
        group_.reset();
    }

    std::unique_ptr<ContainmentEngine> engine() {
        ContainmentEngine::Options o;
        o.cgroup_base = group_->path() / "halvorin";
        o.cgroup2_mount = group_->mount();
        o.resolver = lab_resolver();
        o.ruleset_dir = rules_.path() / "nft";
        return std::make_unique<ContainmentEngine>(pool_->get_executor(), o);
    }

    std::unique_ptr<test::TestCgroup> group_;
    std::unique_ptr<test::NetnsLab> lab_;
    std::optional<boost::asio::thread_pool> pool_;
    test::TempDir rules_{"hv-rules"};
};

TEST_F(ContainmentNetns, ContainAndReleaseASessionTree) {
    test::ProcessTree tree;
    ASSERT_TRUE(tree.ok());
    const auto root = static_cast<uint32_t>(tree.root());
    const fs::path cgroup = group_->path() / "halvorin" / "a1-b2";

    auto first = engine();
    LogLevel debug("debug");
    log::Capture cap(true);
    ASSERT_TRUE(run(first->contain_session("a1-b2", root, "claude")));
    ASSERT_TRUE(wait_logged(cap, "nftables egress restriction applied")) << cap.records().size();
    EXPECT_TRUE(cap.find("Failed to apply nftables rules — containment is cgroup-only").empty());

    auto procs = test::procs_of(cgroup);
    std::sort(procs.begin(), procs.end());
    std::vector<uint32_t> expected = tree.children();
    expected.push_back(root);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(procs, expected);

    // A second engine (a restart) loads the same rules again: each rule stays once.
    auto second = engine();
    ASSERT_TRUE(run(second->contain_session("a1-b2", root, "claude")));
    ASSERT_TRUE(wait_logged(cap, "nftables egress restriction applied", 2));
    auto listed = list_table();
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(count(listed.out, "chain contain_a1_b2 {"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "chain contain_a1_b2_filter {"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "jump contain_a1_b2_filter"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "10.9.0.2"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "fd09::2"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "halvorin-contain-drop: "), 1u) << listed.out;
    EXPECT_TRUE(fs::is_empty(rules_.path() / "nft"));

    // Egress from the session's group: the allow-listed address and loopback only.
    EXPECT_EQ(try_connect(cgroup, "10.9.0.3", 8080), 124);
    EXPECT_EQ(try_connect(cgroup, "10.9.0.2", 8080), 0);
    EXPECT_EQ(try_connect(cgroup, "127.0.0.1", lab_->loopback_port()), 0);
    EXPECT_EQ(try_connect(std::nullopt, "10.9.0.3", 8080), 0);

    // Three tree pids; the probe shells that joined the group later are not counted.
    auto st = json::to_string(first->status());
    EXPECT_EQ(st.rfind("{\"available\":true,\"active_sessions\":1,\"contained_pid_count\":3,\"sessions\":[", 0), 0u) << st;
    EXPECT_NE(st.find("\"session_id\":\"a1-b2\",\"agent_type\":\"claude\",\"root_pid\":" + std::to_string(root)),
              std::string::npos)
        << st;
    EXPECT_NE(st.find("\"cgroup_path\":\"" + cgroup.string() + "\"}]}"), std::string::npos) << st;

    cap.clear();
    ASSERT_TRUE(run(first->release_session("a1-b2")));
    EXPECT_TRUE(cap.find("Failed to remove nftables chain").empty());
    EXPECT_EQ(cap.find("Empty nftables table 'halvorin' removed").size(), 1u);
    EXPECT_NE(list_table().status, 0);
    EXPECT_FALSE(fs::exists(cgroup));
    for (uint32_t pid : expected) EXPECT_EQ(test::cgroup_of(static_cast<pid_t>(pid), group_->mount()), group_->parent()) << pid;
    EXPECT_EQ(try_connect(std::nullopt, "10.9.0.3", 8080), 0);

    cap.clear();
    ASSERT_TRUE(run(first->release_session("a1-b2")));
    auto again = cap.find("Session not contained, nothing to release");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].level, log::Level::Debug);

    // The second engine still has its entry; its release finds the chains gone and says so.
    cap.clear();
    ASSERT_TRUE(run(second->release_session("a1-b2")));
    EXPECT_EQ(cap.find("Failed to remove nftables chain").size(), 2u);
}

TEST_F(ContainmentNetns, ReleaseKeepsTheTableWhileAnotherSessionUsesIt) {
    test::ProcessTree a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    log::Capture quiet(true);
    auto e = engine();
    ASSERT_TRUE(run(e->contain_session("sa", static_cast<uint32_t>(a.root()), "claude")));
    ASSERT_TRUE(run(e->contain_session("sb", static_cast<uint32_t>(b.root()), "cursor")));
    ASSERT_TRUE(wait_logged(quiet, "nftables egress restriction applied", 2));
    EXPECT_EQ(e->status().active_sessions, 2u);
    EXPECT_EQ(e->status().contained_pid_count, 6u);
    ASSERT_TRUE(run(e->release_session("sa")));
    auto listed = list_table();
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("contain_sa"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("chain contain_sb_filter"), std::string::npos) << listed.out;
    EXPECT_EQ(try_connect(group_->path() / "halvorin" / "sb", "10.9.0.3", 8080), 124);
    ASSERT_TRUE(run(e->release_session("sb")));
    EXPECT_NE(list_table().status, 0);
}

}  // namespace
}  // namespace hv::containment
