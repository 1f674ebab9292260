// Terminating sessions (the kill passes) and JIT grants (the namespace commands) over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>

#include "api/routes/jit.hpp"
#include "api/routes/procfs.hpp"
#include "api/routes/support.hpp"
#include "common/log.hpp"
#include "server_fixture.hpp"

using namespace hv;
using hv::test::body_of;
using hv::test::Child;
using hv::test::Family;

namespace {

void wait_comm(pid_t pid, std::string_view comm) {
    for (int i = 0; i < 400 && api::procfs::read_file("/proc/" + std::to_string(pid) + "/comm") != std::string(comm) + "\n";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class KillRoutes : public test::ApiRoutesTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ApiRoutesTest::SetUp();
    }
    void register_pid(const std::string& id, pid_t pid, std::string_view process = "agent") {
        auto r = api_->post("/api/v1/sessions/" + id + "/events",
                            R"({"process":")" + std::string(process) + R"(","target":"/tmp","allowed":true,"pid":)" +
                                std::to_string(pid) + "}");
        ASSERT_EQ(r.status, 201u) << r.body;
    }
};

}  // namespace

TEST_F(KillRoutes, TerminateKillsTheTreeAndRefusesMisfits) {
    Family fam;
    fam.start(false);
    Child misfit({"sleep", "300"});
    wait_comm(misfit.pid(), "sleep");
    const auto id = api_->create();
    register_pid(id, fam.parent.pid());
    register_pid(id, misfit.pid());
    const uint32_t parent_pid = fam.parent.upid();

    auto r = api_->del("/api/v1/sessions/" + id);
    ASSERT_EQ(r.status, 200u);
    // The polite pass is over when the reply comes.
    auto st = fam.parent.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_TRUE(hv::test::wait_gone(fam.child));
    EXPECT_TRUE(misfit.running());
    EXPECT_TRUE(cap_->contains("PID may have been recycled — refusing to kill"));
    EXPECT_EQ(cap_->find("Sent SIGTERM to session process + children").size(), 1u);

    auto entries = api_->audit_entries();
    ASSERT_EQ(entries.back().entry_type, audit::AuditEntryType::AccessDenied);
    EXPECT_EQ(json::dump(entries.back().payload["pids_killed"]),
              "[" + std::to_string(parent_pid) + "," + std::to_string(misfit.pid()) + "]");
    auto plan = cap_->find("Terminate: attempting to kill process tree");
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(*plan[0].field("total_pids"), "2");
    EXPECT_EQ(*plan[0].field("expected"), "alice");
}

// Ending a session holds only that session's lock, and revokes its grants in the namespaces after
// it: ending another session meanwhile does not wait behind one with 10,000 recorded pids and
// grants in force.
TEST_F(KillRoutes, TerminationsOfTwoSessionsDoNotWaitForEachOther) {
    const auto big = api_->create();
    const auto small = api_->create();
    ASSERT_TRUE(api_->sessions->update(big, [](session::Session& s) {
        // Pids that name no process now (above any pid_max this machine uses).
        for (uint32_t p = 0; p < 10000; ++p) s.pids.push_back(5'000'000 + p);
        for (int g = 0; g < 10; ++g)
            s.jit_identities.push_back(session::JitIdentity{"g" + std::to_string(g), "/home/u/.aws", time::now(),
                                                             time::now() + std::chrono::hours(1), false});
    }));
    std::atomic<bool> big_done{false};
    std::chrono::steady_clock::duration big_took{};
    std::thread ending([&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(api_->del("/api/v1/sessions/" + big).status, 200u);
        big_took = std::chrono::steady_clock::now() - t0;
        big_done = true;
    });
    // The big termination is under way once its audit entry is stored.
    for (int i = 0; i < 2000 && !cap_->contains("Terminate: attempting to kill process tree") &&
                    !cap_->contains("Namespace access change skipped");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = api_->del("/api/v1/sessions/" + small);
    const auto took = std::chrono::steady_clock::now() - t0;
    const bool big_still_running = !big_done;
    ending.join();
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_LT(took, std::chrono::seconds(2));
    // Whatever the machine's speed: had it waited, it would have taken about as long as the other.
    EXPECT_LT(took * 4, big_took);
    // Shown only to tell how far apart the two were on this machine.
    std::cout << "small: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, big: " << std::chrono::duration_cast<std::chrono::milliseconds>(big_took).count() << " ms"
              << (big_still_running ? " (still running when the small one answered)" : "") << "\n";
    EXPECT_EQ(api::routes::AuditedChangeLock::keys_in_use(), 0u);
}

TEST_F(KillRoutes, OnlySystemAndOwnPidsRecorded) {
    const auto id = api_->create();
    register_pid(id, 1);
    register_pid(id, ::getpid());
    EXPECT_EQ(api_->del("/api/v1/sessions/" + id).status, 200u);
    EXPECT_TRUE(cap_->contains("Refusing to kill system PID < 100"));
    EXPECT_TRUE(cap_->contains("Refusing to kill self (daemon PID)"));
    EXPECT_TRUE(cap_->contains("Terminate: all PIDs filtered by safety check — nothing to kill"));
    EXPECT_FALSE(cap_->contains("Sent SIGTERM to session process + children"));
}

TEST_F(KillRoutes, ForcefulPassEndsWhatOutlivedSigterm) {
    Family fam;
    fam.start(true);
    const auto id = api_->create();
    register_pid(id, fam.parent.pid());
    ASSERT_EQ(api_->del("/api/v1/sessions/" + id).status, 200u);
    EXPECT_TRUE(hv::test::wait_gone(fam.child));  // the child took SIGTERM
    auto st = fam.parent.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(WTERMSIG(*st), SIGKILL);
    // The line follows the signal: the process may be gone before it is written.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cap_->contains("Sent SIGKILL to session process + children") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cap_->contains("Sent SIGKILL to session process + children"));
}

// ---- JIT grants with a fake nsenter on PATH and a process in a mount namespace of its own.

class JitRoutes : public KillRoutes {
protected:
    void SetUp() override {
        KillRoutes::SetUp();
        bin_ = root_->path() / "bin";
        log_ = root_->path() / "nsenter.log";
        hv::test::write_file(bin_ / "nsenter",
                             "#!/bin/sh\n"
                             "line=''\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                             "echo \"${line#|}\" >> \"$HV_FAKE_NSENTER_LOG\"\n"
                             "exit ${HV_FAKE_NSENTER_EXIT:-0}\n");
        ::chmod((bin_ / "nsenter").c_str(), 0755);
        root_->save("PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        root_->save("HV_FAKE_NSENTER_LOG", log_.string());
        root_->save("HV_FAKE_NSENTER_EXIT", "0");
    }
    // A process in its own mount namespace, registered with a new session.
    std::string session_with_namespaced_process() {
        if (::geteuid() != 0) return {};
        agent_.start({"unshare", "--mount", "sleep", "300"});
        wait_comm(agent_.pid(), "sleep");
        auto ns = api::procfs::mount_namespace(agent_.upid());
        if (!ns || ns == api::procfs::own_mount_namespace()) return {};
        auto id = api_->create();
        register_pid(id, agent_.pid());
        return id;
    }
    std::vector<std::string> calls(size_t at_least = 0) {
        for (int i = 0; i < 500; ++i) {
            auto lines = lines_of(hv::test::read_file(log_));
            if (lines.size() >= at_least) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines_of(hv::test::read_file(log_));
    }
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }
    std::string grant_line(const std::string& path) {
        return "--mount|--target=" + std::to_string(agent_.pid()) + "|--|umount|--|" + path;
    }
    std::string revoke_line(const std::string& path) {
        return "--mount|--target=" + std::to_string(agent_.pid()) + "|--|mount|--bind|--|" +
               (root_->path() / "var/lib/halvorin/.deny-marker").string() + "|" + path;
    }

    std::filesystem::path bin_, log_;
    Child agent_;
};

TEST_F(JitRoutes, RepliesWithoutNamespaces) {
    auto id = api_->create();
    auto r = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})");
    ASSERT_EQ(r.status, 201u);
    auto b = body_of(r);
    EXPECT_EQ(b["scope"], "/home/u/.aws");
    EXPECT_EQ(b["ttl_secs"], 3600);
    EXPECT_EQ(b.begin().key(), "jit_id");
    const std::string jit = b["jit_id"];
    auto entries = api_->audit_entries();
    EXPECT_EQ(json::dump(entries.back().payload), R"({"session_id":")" + id + R"(","jit_id":")" + jit +
                                                      R"(","scope":"/home/u/.aws","ttl_secs":3600})");
    auto s = body_of(api_->get("/api/v1/sessions/" + id));
    EXPECT_EQ(s["granted_access"], json::Value::parse(R"(["/home/u/.aws"])"));

    EXPECT_EQ(api_->post("/api/v1/sessions/nope/jit", R"({"scope":"/x"})").status, 404u);
    for (std::string_view bad : {"relative", "-o", "/a/../b", "/a//b"}) {
        auto br = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":")" + std::string(bad) + R"("})");
        EXPECT_EQ(br.status, 400u) << bad;
        EXPECT_EQ(body_of(br)["ok"], false);
    }
    auto huge = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/x","ttl_secs":18446744073709551615})");
    EXPECT_EQ(huge.status, 400u);

    r = api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r)["message"], "JIT identity revoked");
    EXPECT_EQ(api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke").status, 200u);
    auto nf = api_->post("/api/v1/sessions/other/jit/" + jit + "/revoke");
    EXPECT_EQ(nf.status, 404u);
    EXPECT_EQ(body_of(nf)["message"], "JIT identity not found");
    EXPECT_EQ(json::dump(api_->audit_entries().back().payload),
              R"({"session_id":")" + id + R"(","jit_id":")" + jit + R"(","reason":"revoked_by_admin"})");
    EXPECT_TRUE(calls().empty());  // no process, no command
}

TEST_F(JitRoutes, GrantAndRevokeRunNsenterInTheAgentsNamespace) {
    auto id = session_with_namespaced_process();
    if (id.empty()) GTEST_SKIP() << "needs root and unshare --mount";
    auto r = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})");
    ASSERT_EQ(r.status, 201u);
    const std::string jit = body_of(r)["jit_id"];
    EXPECT_EQ(calls(1), (std::vector<std::string>{grant_line("/home/u/.aws")}));

    r = api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(calls(2).back(), revoke_line("/home/u/.aws"));
    struct stat st {};
    ASSERT_EQ(::lstat((root_->path() / "var/lib/halvorin/.deny-marker").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    // A revocation whose command fails says so.
    root_->save("HV_FAKE_NSENTER_EXIT", "1");
    r = api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(body_of(r)["ok"], false);
    EXPECT_EQ(body_of(r)["message"], "Failed to revoke namespace access: pid " + std::to_string(agent_.pid()) +
                                         ": nsenter mount --bind failed with status exit status: 1");
    EXPECT_TRUE(cap_->contains("Failed to revoke namespace access"));
}

TEST_F(JitRoutes, ProcessesSharingTheDaemonsNamespaceAreSkipped) {
    Child plain({"sleep", "300"});
    auto id = api_->create();
    register_pid(id, plain.pid());
    auto r = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/etc/shadow"})");
    ASSERT_EQ(r.status, 201u);
    auto jit = body_of(r)["jit_id"].get<std::string>();
    EXPECT_EQ(api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke").status, 200u);
    for (int i = 0; i < 100 && cap_->find("Namespace access change skipped").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto skipped = cap_->find("Namespace access change skipped");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(*skipped[0].field("reason"), "process shares the daemon's mount namespace");
    EXPECT_TRUE(calls().empty());
}

TEST_F(JitRoutes, ExpiryRevokesLikeARevocation) {
    auto id = session_with_namespaced_process();
    if (id.empty()) GTEST_SKIP() << "needs root and unshare --mount";
    auto r = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.kube","ttl_secs":1})");
    ASSERT_EQ(r.status, 201u);
    const std::string jit = body_of(r)["jit_id"];
    auto lines = calls(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], grant_line("/home/u/.kube"));
    EXPECT_EQ(lines[1], revoke_line("/home/u/.kube"));
    for (int i = 0; i < 200 && api_->audit_entries().back().entry_type != audit::AuditEntryType::AccessDenied; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(json::dump(api_->audit_entries().back().payload),
              R"({"session_id":")" + id + R"(","jit_id":")" + jit + R"(","reason":"expired"})");
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + id))["jit_identities"][0]["revoked"], true);
    // A revocation after the expiry still answers as before.
    EXPECT_EQ(api_->post("/api/v1/sessions/" + id + "/jit/" + jit + "/revoke").status, 200u);
}

TEST_F(JitRoutes, TerminationRevokesGrantsInForce) {
    auto id = session_with_namespaced_process();
    if (id.empty()) GTEST_SKIP() << "needs root and unshare --mount";
    ASSERT_EQ(api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.ssh"})").status, 201u);
    calls(1);
    ASSERT_EQ(api_->del("/api/v1/sessions/" + id).status, 200u);
    // The agent process (named sleep, actor alice) is refused by the kill filter: its namespace
    // keeps living, and the path is hidden again.
    auto lines = calls(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], revoke_line("/home/u/.ssh"));
    EXPECT_TRUE(agent_.running());
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + id))["jit_identities"][0]["revoked"], true);
}
