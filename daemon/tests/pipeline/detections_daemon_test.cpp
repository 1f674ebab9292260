// The per-event detections in the real daemon: kernel messages through the test feed, threats
// and events from a socket subscriber, sessions, escalations and the audit log over HTTP, and
// the daemon's own log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/slow_machine.hpp"

namespace {

using namespace hv;
namespace fs = std::filesystem;

std::string det_file_line(const std::string& process, uint32_t pid, uint32_t type, const std::string& path,
                          int blocked = 0) {
    return R"({"process":")" + process + R"(","pid":)" + std::to_string(pid) + R"(,"event_type":)" +
           std::to_string(type) + R"(,"path":")" + path + R"(","uid":1000,"blocked":)" + std::to_string(blocked) +
           "}\n";
}

std::string det_connect_line(const std::string& process, uint32_t pid, const std::string& ip, uint16_t port,
                             int blocked) {
    return R"({"process":")" + process + R"(","pid":)" + std::to_string(pid) + R"(,"event_type":20,"dest_ip":")" + ip +
           R"(","dest_port":)" + std::to_string(port) + R"(,"uid":1000,"blocked":)" + std::to_string(blocked) + "}\n";
}

// A socket subscriber that hands out the payloads of the lines it reads.
class DetectionWatcher {
public:
    explicit DetectionWatcher(const fs::path& socket) : client_(socket) {
        EXPECT_TRUE(client_.send("{\"type\":\"subscribe\"}\n"));
        EXPECT_EQ(client_.read_line(), "{\"type\":\"subscribed\"}\n");
    }
    // The payload of the next line of `type` ("event" or "threat"), passing over the others.
    json::Value next(std::string_view type) {
        for (int i = 0; i < 200; ++i) {
            const std::string line = client_.read_line();
            if (line.empty()) break;
            auto v = json::Value::parse(line);
            if (v["type"] == type) return v["payload"];
        }
        ADD_FAILURE() << "no " << type << " line";
        return {};
    }
    // The payload of the next threat whose `key` is `value`.
    json::Value threat_where(std::string_view key, std::string_view value) {
        for (int i = 0; i < 200; ++i) {
            auto p = next("threat");
            if (p.is_null()) break;
            if (p.contains(key) && p[std::string(key)] == value) return p;
        }
        ADD_FAILURE() << "no threat with " << key << "=" << value;
        return {};
    }

private:
    test::UnixClient client_;
};

size_t det_count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Waits until the child has exec'd: its command line holds `marker`.
bool det_wait_cmdline(uint32_t pid, std::string_view marker) {
    return test::wait_until(
        [&] {
            try {
                return test::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(marker) != std::string::npos;
            } catch (...) {
                return false;
            }
        },
        std::chrono::seconds(5));
}

json::Value det_stored_event(const test::ApiDaemon& daemon, const std::string& session, const std::string& target) {
    auto events = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + session + "/events").body);
    for (const auto& e : events["events"])
        if (e["target"] == target) return e;
    ADD_FAILURE() << "no stored event for " << target;
    return {};
}

// The audit log as GET /api/v1/audit shows it once it holds `needle` (the loop appends some
// entries after broadcasting their threat), or as it is after ten seconds (scaled for a busy
// machine).
std::string det_audit_with(const test::ApiDaemon& daemon, const std::string& needle) {
    std::string body;
    test::wait_until(
        [&] {
            body = daemon.call("GET", "/api/v1/audit").body;
            return body.find(needle) != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return body;
}

// The audit log as GET /api/v1/audit shows it once it holds `want` entries with `needle` (the
// loop's entries are stored behind its events), or as it is after ten seconds.
std::string det_audit_counting(const test::ApiDaemon& daemon, std::string_view needle, size_t want) {
    std::string body;
    test::wait_until(
        [&] {
            body = daemon.call("GET", "/api/v1/audit").body;
            return det_count(body, needle) >= want;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return body;
}

test::ApiDaemon::Options det_real_proc() {
    test::ApiDaemon::Options o;
    o.real_proc = true;
    return o;
}

TEST(DetectionsDaemon, LaunchFlagIsReportedAuditedStoredAllowedAndMasked) {
    test::ApiDaemon daemon(det_real_proc());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    DetectionWatcher sub(daemon.socket_path());

    const std::string py = test::python3();
    test::Child plain({py, "-c", "import time; time.sleep(300)", "--dangerously-skip-permissions"});
    ASSERT_TRUE(det_wait_cmdline(plain.upid(), "dangerously"));
    const std::string id = "auto-claude-" + std::to_string(plain.upid());
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("claude", plain.upid(), 1, "/tmp/launch")), "");
    const auto threat = sub.threat_where("type", "yolo_flag_detected");
    EXPECT_EQ(threat["flag"], "--dangerously-skip-permissions");
    EXPECT_EQ(threat["agent"], "Claude Code");
    EXPECT_EQ(threat["session_id"], id);
    EXPECT_TRUE(threat["cmdline"].get<std::string>().starts_with(
        py + " -c import time; time.sleep(300) --dangerously-skip-permissions"))
        << threat.dump();
    const std::string reason =
        "[Halvorin] CRITICAL: --dangerously-skip-permissions flag detected — safety bypass detected (observe-only)";
    EXPECT_EQ(sub.next("event")["reason"], reason);
    const auto stored = det_stored_event(daemon, id, "/tmp/launch");
    EXPECT_EQ(stored["allowed"], true);
    EXPECT_EQ(stored["reason"], reason);
    const std::string audit = det_audit_counting(daemon, R"("event":"yolo_flag_detected")", 1);
    EXPECT_NE(audit.find(R"("entry_type":"security_event")"), std::string::npos) << audit;
    EXPECT_EQ(det_count(audit, R"("event":"yolo_flag_detected")"), 1u) << audit;

    // A key on the command line is shown masked in the threat, the audit entry and the log.
    ASSERT_EQ(daemon.call("DELETE", "/api/v1/sessions/" + id).status, 200u);
    const std::string key = "sk-ant-api03-" + std::string(40, 'k');
    test::Child keyed({py, "-c", "import time; time.sleep(300)", "--api-key=" + key, "--yolo"});
    ASSERT_TRUE(det_wait_cmdline(keyed.upid(), "--yolo"));
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("claude", keyed.upid(), 1, "/tmp/launch2")), "");
    const auto masked = sub.threat_where("flag", "--yolo");
    const std::string cmdline = masked["cmdline"].get<std::string>();
    EXPECT_TRUE(cmdline.starts_with(py + " -c import time; time.sleep(300) --ap**** --yolo")) << cmdline;
    EXPECT_TRUE(daemon.wait_log("YOLO FLAG DETECTED — AI agent launched with safety bypass pid=" +
                                std::to_string(keyed.upid())));
    const std::string audit2 = det_audit_with(daemon, "--ap**** --yolo");
    EXPECT_NE(audit2.find("--ap**** --yolo"), std::string::npos) << audit2;
    EXPECT_EQ(audit2.find(key), std::string::npos);
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
    EXPECT_NE(daemon.log().find("cmdline=\"" + py + " -c import time; time.sleep(300) --ap**** --yolo"), std::string::npos)
        << daemon.log();
}

TEST(DetectionsDaemon, PrivilegeTamperDeniedAccessChainAndStrayEvents) {
    test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    DetectionWatcher sub(daemon.socket_path());
    const uint32_t p = 4242;
    const std::string id = "auto-claude-4242";
    const std::string sp = std::to_string(p);

    // No session at all: dropped, nothing stored or sent; the next event line is the agent's.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("cat", 5555, 1, "/tmp/stray") +
                                                   det_file_line("claude", p, 1, "/tmp/first")),
              "");
    EXPECT_TRUE(daemon.wait_log(
        "Kernel event from non-agent process — skipping pid=5555 process=cat target=/tmp/stray kind=FileOpen"))
        << daemon.log();
    EXPECT_EQ(sub.next("event")["target"], "/tmp/first");

    // A sensitive path: the session is privileged, one audit entry.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("claude", p, 1, "/home/u/.ssh/id_rsa")), "");
    EXPECT_EQ(sub.next("event")["target"], "/home/u/.ssh/id_rsa");
    auto session = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + id).body);
    EXPECT_EQ(session["privileged_reason"], "accessed sensitive path: /home/u/.ssh/id_rsa (pattern: id_rsa)");
    EXPECT_EQ(det_count(det_audit_counting(daemon, R"("event":"privileged_session_detected")", 1),
                        R"("event":"privileged_session_detected")"),
              1u);

    // sudo run by the agent's shell, then /usr/bin/sum (nothing), then a credential read: the
    // two-step privilege escalation chain.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("bash", p, 10, "/usr/bin/sudo") +
                                                   det_file_line("bash", p, 10, "/usr/bin/sum") +
                                                   det_file_line("claude", p, 1, "/home/u/.aws/credentials")),
              "");
    EXPECT_TRUE(daemon.wait_log("Privilege escalation detected pid=" + sp +
                                " process=bash target=/usr/bin/sudo kind=sudo"))
        << daemon.log();
    const auto esc = sub.threat_where("type", "privilege_escalation");
    EXPECT_EQ(esc["kind"], "sudo");
    const auto chain = sub.threat_where("pattern_id", "privilege_escalation_chain");
    EXPECT_EQ(chain["session_id"], id);
    EXPECT_TRUE(daemon.wait_log("ATTACK CHAIN DETECTED")) << daemon.log();
    EXPECT_TRUE(daemon.wait_log("Attack chain detected — multi-step correlation"));
    session = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + id).body);
    ASSERT_EQ(session["priv_esc_events"].size(), 1u) << session.dump();
    EXPECT_EQ(session["priv_esc_events"][0]["kind"], "sudo");
    const std::string chain_audit = R"("event":"attack_chain_detected","session_id":")" + id +
                                    R"(","pattern":"Privilege Escalation Chain","severity":"high","mitre":"T1548","auto_killed":false)";
    std::string audit = det_audit_with(daemon, chain_audit);
    EXPECT_NE(audit.find(chain_audit), std::string::npos) << audit;
    EXPECT_EQ(det_count(audit, R"("event":"privilege_escalation")"), 1u) << audit;

    // Shell start-up file written: one tamper threat; denied by the kernel it stays denied and
    // is escalated. The same steps again complete no second chain.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_file_line("claude", p, 5, "/home/u/.bash_profile") +
                                                   det_file_line("claude", 4243, 5, "/home/u/.bash_profile", 1) +
                                                   det_file_line("bash", 4243, 10, "/usr/bin/sudo") +
                                                   det_file_line("claude", p, 1, "/home/u/.ssh/id_ed25519")),
              "");
    const auto tamper = sub.threat_where("type", "config_tamper");
    EXPECT_EQ(tamper["target"], "/home/u/.bash_profile");
    EXPECT_EQ(tamper["pid"], p);
    const auto denied_tamper = sub.threat_where("type", "config_tamper");
    EXPECT_EQ(denied_tamper["pid"], 4243u);
    EXPECT_TRUE(daemon.wait_log("Privilege escalation detected pid=4243 process=bash target=/usr/bin/sudo"));

    // Denied connects: a remote one is escalated, a loopback one is not.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", det_connect_line("claude", p, "203.0.113.7", 443, 1) +
                                                   det_connect_line("claude", p, "127.0.0.1", 8080, 1) +
                                                   det_file_line("claude", p, 1, "/tmp/marker")),
              "");
    EXPECT_TRUE(daemon.wait_log("Auto-escalation created for blocked access session=" + id +
                                " target=203.0.113.7:443"))
        << daemon.log();
    json::Value marker;
    for (int i = 0; i < 20 && marker.is_null(); ++i) {
        auto e = sub.next("event");
        if (e["target"] == "127.0.0.1:8080") EXPECT_EQ(e["allowed"], false);
        if (e["target"] == "/tmp/marker") marker = e;
    }
    ASSERT_FALSE(marker.is_null());
    const std::string log = daemon.log();
    EXPECT_EQ(det_count(log, "Auto-escalation created for blocked access"), 2u) << log;
    EXPECT_EQ(det_count(log, "CONFIG TAMPER: AI agent writing to shell config"), 2u);
    EXPECT_EQ(det_count(log, "ATTACK CHAIN DETECTED"), 1u);
    EXPECT_EQ(det_count(log, "Privilege escalation detected"), 2u);

    const std::string escalations = daemon.call("GET", "/api/v1/escalations").body;
    EXPECT_NE(escalations.find("Blocked access to '/home/u/.bash_profile' by claude (pid 4243)"), std::string::npos)
        << escalations;
    EXPECT_NE(escalations.find("Blocked access to '203.0.113.7:443' by claude (pid " + sp + ")"), std::string::npos);
    EXPECT_EQ(escalations.find("127.0.0.1:8080"), std::string::npos);
    // The same start-up file written again within the minute, by another pid of the session, is
    // counted, not written: one entry. The second sensitive path of the now privileged session
    // writes none either.
    audit = det_audit_counting(daemon, R"("entry_type":"escalation_requested")", 2);
    EXPECT_EQ(det_count(audit, R"("event":"config_tamper_blocked")"), 1u) << audit;
    EXPECT_EQ(det_count(audit, R"("entry_type":"escalation_requested")"), 2u) << audit;
    EXPECT_EQ(det_count(audit, R"("event":"privileged_session_detected")"), 1u) << audit;
    EXPECT_EQ(det_stored_event(daemon, id, "/home/u/.bash_profile")["reason"],
              "[Halvorin] Shell config tamper detected: claude → /home/u/.bash_profile (observe-only)");
}

}  // namespace
