#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api/routes/namespace_access.hpp"
#include "api/routes/procfs.hpp"
#include "common/log.hpp"
#include "support.hpp"

using namespace hv;
using namespace hv::api::routes;
using hv::test::Child;
using hv::test::FakeRoot;
namespace fs = std::filesystem;

namespace {

struct Recorder {
    std::vector<std::vector<std::string>> calls;
    Result<ExitStatus> answer = ExitStatus{};
    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> Result<ExitStatus> {
            calls.push_back(argv);
            return answer;
        };
    }
};

}  // namespace

TEST(JitPath, MustBeAbsoluteAndNormalised) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> problem;
    } cases[] = {
        {"/home/u/.aws", std::nullopt},
        {"/", std::nullopt},
        {"/a/b.c/..d", std::nullopt},
        {"", "the path is empty"},
        {"-o", "the path starts with \"-\""},
        {"--bind", "the path starts with \"-\""},
        {"relative/x", "the path is not absolute"},
        {"/a//b", "the path is not normalised"},
        {"/a/b/", "the path is not normalised"},
        {"/a/./b", "the path is not normalised"},
        {"/a/../etc", "the path is not normalised"},
        {"/..", "the path is not normalised"},
        {std::string_view("/a\0b", 4), "the path holds a NUL byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(jit_path_problem(c.path), c.problem) << c.path;
}

TEST(JitCommands, ArgumentVectorsPassThePathAfterDoubleDash) {
    EXPECT_EQ(grant_command(4242, "/home/u/.ssh"),
              (std::vector<std::string>{"nsenter", "--mount", "--target=4242", "--", "umount", "--", "/home/u/.ssh"}));
    EXPECT_EQ(revoke_command(7, "/x y", "/var/lib/halvorin/.deny-marker"),
              (std::vector<std::string>{"nsenter", "--mount", "--target=7", "--", "mount", "--bind", "--",
                                        "/var/lib/halvorin/.deny-marker", "/x y"}));
}

TEST(JitCommands, SkipsOwnNamespaceAndChangedProcesses) {
    Child sleeper({"sleep", "300"});
    ASSERT_GT(sleeper.pid(), 0);
    Recorder rec;
    log::Capture cap(true);
    // A child of this test shares its mount namespace: nothing runs.
    auto r = grant_namespace_access({sleeper.upid(), "/tmp/x", std::nullopt}, rec.runner());
    EXPECT_EQ(r.outcome, NsOutcome::Skipped);
    EXPECT_TRUE(rec.calls.empty());
    auto skipped = cap.find("Namespace access change skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, log::Level::Warn);
    EXPECT_EQ(*skipped[0].field("reason"), "process shares the daemon's mount namespace");

    // A start time that no longer matches.
    cap.clear();
    auto st = api::procfs::start_time(sleeper.upid());
    ASSERT_TRUE(st.has_value());
    r = revoke_namespace_access({sleeper.upid(), "/tmp/x", *st + 1}, rec.runner());
    EXPECT_EQ(r.outcome, NsOutcome::Skipped);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(*cap.find("Namespace access change skipped")[0].field("reason"), "PID no longer names the session's process");

    // A bad path never reaches a command.
    r = grant_namespace_access({sleeper.upid(), "-rf", std::nullopt}, rec.runner());
    EXPECT_EQ(r.outcome, NsOutcome::Failed);
    EXPECT_TRUE(rec.calls.empty());
}

// A process in a mount namespace of its own (needs root and unshare).
class OwnNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
        dir_ = hv::test::make_temp_dir("hv-ns");
        hidden_ = dir_ / "secret";
        hv::test::write_file(hidden_, "key");
        cover_ = dir_ / "cover";
        hv::test::write_file(cover_, "");
        // Inside its namespace the process hides the file `secret` under a bind mount of `cover`.
        proc_.start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount --bind \"$1\" \"$2\" && exec sleep 300", "sh", cover_.string(), hidden_.string()});
        ASSERT_GT(proc_.pid(), 0);
        for (int i = 0; i < 400 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!mounted()) GTEST_SKIP() << "unshare --mount is not available here";
        // Wait for the exec of sleep so that the start time is final.
        for (int i = 0; i < 400 && api::procfs::read_file("/proc/" + std::to_string(proc_.pid()) + "/comm") != "sleep\n";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        proc_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string mountinfo() const { return hv::test::read_file("/proc/" + std::to_string(proc_.pid()) + "/mountinfo"); }
    bool mounted() const { return mountinfo().find(" " + hidden_.string() + " ") != std::string::npos; }
    size_t mount_count() const {
        const std::string mi = mountinfo();
        const std::string needle = " " + hidden_.string() + " ";
        size_t n = 0;
        for (size_t at = mi.find(needle); at != std::string::npos; at = mi.find(needle, at + 1)) ++n;
        return n;
    }

    fs::path dir_, hidden_, cover_;
    Child proc_;
};

TEST_F(OwnNamespace, GrantUnmountsAndRevokeBindsTheMarkerAgain) {
    FakeRoot root;  // the marker goes under the test root
    root.use_real_proc();
    const auto start = api::procfs::start_time(proc_.upid());
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(mount_count(), 1u);
    log::Capture cap(true);
    auto g = grant_namespace_access({proc_.upid(), hidden_.string(), start}, default_runner());
    ASSERT_EQ(g.outcome, NsOutcome::Done) << g.error;
    EXPECT_EQ(mount_count(), 0u);
    EXPECT_TRUE(cap.contains("Namespace access granted: unmounted bind-mount"));

    auto r = revoke_namespace_access({proc_.upid(), hidden_.string(), start}, default_runner());
    ASSERT_EQ(r.outcome, NsOutcome::Done) << r.error;
    EXPECT_EQ(mount_count(), 1u);
    EXPECT_TRUE(cap.contains("Namespace access revoked: re-applied bind-mount"));
    // The marker was made for the occasion: empty, read-only, the daemon's own.
    struct stat st {};
    const fs::path marker = root.root() / "var/lib/halvorin/.deny-marker";
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A second grant of a path that is not mounted fails with the program's status.
    cap.clear();
    auto g2 = grant_namespace_access({proc_.upid(), hidden_.string(), start}, default_runner());
    EXPECT_EQ(g2.outcome, NsOutcome::Done);
    auto g3 = grant_namespace_access({proc_.upid(), hidden_.string(), start}, default_runner());
    EXPECT_EQ(g3.outcome, NsOutcome::Failed);
    EXPECT_EQ(g3.error.rfind("nsenter umount failed with status exit status: ", 0), 0u) << g3.error;
    auto w = cap.find("Failed to grant namespace access");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("err"), g3.error);
    EXPECT_EQ(*w[0].field("path"), hidden_.string());
}

TEST_F(OwnNamespace, FailuresAreReportedWithTheirTexts) {
    FakeRoot root;
    root.use_real_proc();
    log::Capture cap(true);
    Recorder rec;
    rec.answer = ExitStatus{true, 32, 0, false};
    auto r = revoke_namespace_access({proc_.upid(), hidden_.string(), std::nullopt}, rec.runner());
    EXPECT_EQ(r.outcome, NsOutcome::Failed);
    EXPECT_EQ(r.error, "nsenter mount --bind failed with status exit status: 32");
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].back(), hidden_.string());
    rec.answer = fail(Error::os(ENOENT));
    r = grant_namespace_access({proc_.upid(), hidden_.string(), std::nullopt}, rec.runner());
    EXPECT_EQ(r.error, "nsenter failed: No such file or directory (os error 2)");
}

TEST(DenyMarker, MadeSafelyAndRepaired) {
    const fs::path dir = hv::test::make_temp_dir("hv-marker");
    ::chmod(dir.c_str(), 0755);
    const fs::path marker = dir / "m" / ".deny-marker";
    auto made = ensure_deny_marker_at(marker);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    // Content and mode are put right.
    ::chmod(marker.c_str(), 0644);
    hv::test::write_file(marker, "not empty");
    ASSERT_TRUE(ensure_deny_marker_at(marker).has_value());
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_size, 0);

    // A symbolic link is never followed.
    const fs::path victim = dir / "victim";
    hv::test::write_file(victim, "keep");
    fs::remove(marker);
    fs::create_symlink(victim, marker);
    auto refused = ensure_deny_marker_at(marker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("symbolic link"), std::string::npos);
    EXPECT_EQ(hv::test::read_file(victim), "keep");

    // A directory others may write is refused.
    fs::remove(marker);
    ::chmod((dir / "m").c_str(), 0777);
    EXPECT_FALSE(ensure_deny_marker_at(marker).has_value());
    fs::remove_all(dir);
}
