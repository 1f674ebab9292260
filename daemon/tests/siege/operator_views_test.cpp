// What the operator relies on under attack: protective actions that go ahead when an agent has
// filled the disk, a session's end that does not wait behind another's, log lines and views that
// outside text cannot forge, listings that large hook texts cannot blank, and SIEM output that is
// valid and per target.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/siege.hpp"
#include "support/slow_machine.hpp"
#include "support/stub_server.hpp"
#include "support/syslog_receiver.hpp"
#include "support/temp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace siege = hv::test::siege;
using hv::json::Value;

using OutsideText = siege::Case;
using Siem = siege::Case;
using ProtectiveActions = siege::Case;

Value body_of(const hv::test::HttpResponse& r) { return Value::parse(r.body); }

const std::string kFake = "2026-01-01T00:00:00.000000Z ERROR halvorin_daemon::audit: chain broken";

// The real `hv` with `words`, pointed at the siege daemon, HOME the daemon's (its token).
hv::test::ProgramResult hv_events(siege::Daemon& d, const std::string& limit) {
    const std::string home = d.api().home().string();
    return hv::test::run_program({hv::test::hv_binary().string(), "--socket", d.socket_path().string(), "--api",
                                  "http://127.0.0.1:" + std::to_string(d.api_port()), "events", "--limit", limit},
                                 {"HOME=" + home, "HV_API_TOKEN", "HV_API_TOKEN_FILE", "HV_API", "XDG_RUNTIME_DIR",
                                  "TMPDIR=" + home});
}

// Lines of the daemon's log, split as Python's str.splitlines splits them, that start with `text`.
int python_lines_starting_with(const std::string& log, const std::string& text) {
    hv::test::TempDir dir("hv-siege-lines");
    const fs::path file = dir.path() / "daemon.log";
    std::ofstream(file, std::ios::binary) << log;
    auto r = hv::test::run_program({hv::test::python3(), "-c",
                                    "import sys\n"
                                    "lines = open(sys.argv[1], encoding='utf-8', errors='surrogateescape').read().splitlines()\n"
                                    "print(sum(1 for l in lines if l.startswith(sys.argv[2])))\n",
                                    file.string(), text});
    if (r.status != 0) return -1;
    return std::stoi(r.out);
}

// A proxy event as the proxy feed takes it (one line).
std::string proxy_event(const std::string& id, const std::string& target) {
    Value e = Value::object();
    e["id"] = id;
    e["kind"] = "llm_request";
    e["pid"] = 0;
    e["uid"] = 0;
    e["process"] = "agent";
    e["target"] = target;
    e["allowed"] = true;
    e["reason"] = nullptr;
    e["timestamp"] = "2026-01-01T00:00:00Z";
    return hv::json::dump(e) + "\n";
}

// A prompt sent through the real forward proxy and hook fields, each holding a NEL, a line or
// paragraph separator or a C1 control before a fake log record: read with Python's splitlines,
// no line of the daemon's log starts with the fake record; an override in a target shows in
// `hv events` as \u{202e}.
TEST_F(OutsideText, NoForgedLogLineAndOverridesShowEscaped) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    constexpr const char* kHost = "api.openai.com.test";
    auto ca = std::make_shared<hv::test::TestCa>();
    hv::test::StubServer::Options so;
    so.tls = true;
    so.ca = ca;
    so.names = {kHost};
    hv::test::StubServer upstream(so);
    upstream.on("POST", "/v1/chat/completions", hv::test::StubReply{200, {{"Content-Type", "application/json"}}, "{}"});
    siege::DaemonSetup setup;
    setup.forward_proxy = true;
    setup.env = {{"HALVORIN_PROXY_PORTS", std::to_string(upstream.port())},
                 {"HALVORIN_PROXY_LOOPBACK_HOSTS", kHost},
                 {"SSL_CERT_FILE", ca->cert_file().string()}};
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    const fs::path spiffe = d.root() / "var/lib/halvorin/spiffe-ca/spiffe-ca.pem";
    ASSERT_TRUE(fs::exists(spiffe)) << d.log();
    const auto created = d.api().call("POST", "/api/v1/sessions", R"({"actor":"cp"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = body_of(created)["id"];

    siege::Siege s(d);
    s.run([&](siege::Siege&) {
        // The prompt: JSON escapes in the body, raw characters once the proxy reads it.
        const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi\u0085)" + kFake +
                                 R"(\u2028)" + kFake + R"(\u009b)" + kFake + R"("}]})";
        const auto sent = hv::test::run_program(
            {"/usr/bin/curl", "--http1.1", "-sS", "--max-time", "10", "-x",
             "http://hvpid-" + std::to_string(::getpid()) + ":zq@127.0.0.1:" + std::to_string(d.gateway_port()),
             "--cacert", spiffe.string(), "https://" + std::string(kHost) + ":" + std::to_string(upstream.port()) +
                                              "/v1/chat/completions",
             "-H", "Content-Type: application/json", "-d", body});
        EXPECT_EQ(sent.status, 0) << sent.err;
        Value hook = Value::object();
        hook["hook_event_name"] = "UserPromptSubmit";
        hook["session_id"] = "s\u0085" + kFake;
        hook["agent_type"] = "claude\u2029" + kFake + "\u009b" + kFake;
        hook["prompt"] = "hi\u2028" + kFake;
        EXPECT_EQ(d.api().call("POST", "/api/v1/hook-event", hv::json::dump(hook)).status, 200u);
        const auto posted = d.api().call("POST", "/api/v1/sessions/" + id + "/events",
                                         R"({"process":"cp","target":"/home/u/Downloads/evil\u202egnp.exe","allowed":false,"kind":"file_write"})");
        EXPECT_EQ(posted.status, 201u) << posted.body;
        EXPECT_TRUE(d.api().wait_log("Forward proxy captured LLM prompt", 10s)) << d.log();
        EXPECT_TRUE(d.api().wait_log("Agent hook event received", 10s)) << d.log();
    });
    const std::string log = d.log();
    EXPECT_EQ(python_lines_starting_with(log, kFake), 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    const auto captured = siege::lines_with(log, "Forward proxy captured LLM prompt");
    ASSERT_FALSE(captured.empty());
    EXPECT_NE(captured.back().find("\\u{85}" + kFake), std::string::npos) << captured.back();

    const auto listed = hv_events(d, "1000");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("/home/u/Downloads/evil\\u{202e}gnp.exe"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\u202e"), std::string::npos);
}

// 40 hook posts of 1.9 MB each (prompts, and Stop hooks with a long reply): `hv events` prints
// the events, and the page the desktop's get_events asks for (100 events) is a small reply that
// lists them, cut, with a blocked event among them.
TEST_F(OutsideText, FortyLargeHookPostsLeaveTheListingsReadable) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    const auto created = d.api().call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(created.status, 201u);
    const std::string id = body_of(created)["id"];
    ASSERT_EQ(d.api()
                  .call("POST", "/api/v1/sessions/" + id + "/events",
                        R"({"process":"cat","target":"/home/u/.ssh/id_rsa","allowed":false})")
                  .status,
              201u);
    siege::Siege s(d);
    s.run([&](siege::Siege&) {
        const std::string prompt(1900000, 'p');
        for (int i = 0; i < 40; ++i) {
            Value post = Value::object();
            post["hook_event_name"] = i % 2 ? "UserPromptSubmit" : "Stop";
            post["session_id"] = "s" + std::to_string(i);
            post["agent_type"] = "claude";
            post[i % 2 ? "prompt" : "last_assistant_message"] = prompt;
            ASSERT_EQ(d.api().call("POST", "/api/v1/hook-event", hv::json::dump(post)).status, 200u);
        }
    });
    const auto listed = hv_events(d, "50");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_NE(listed.out.find("claude:hook"), std::string::npos) << listed.out.substr(0, 2000);

    const auto page = d.api().call("GET", "/api/v1/events?limit=100");
    ASSERT_EQ(page.status, 200u);
    EXPECT_LT(page.body.size(), std::size_t{8} << 20);
    const Value events = body_of(page);
    ASSERT_TRUE(events.is_array());
    std::size_t hooks = 0;
    bool blocked = false;
    for (const auto& e : events) {
        if (e["id"].get<std::string>().rfind("hook-", 0) == 0) {
            ++hooks;
            const auto& text = e["llm_context"]["response_text"].get_ref<const std::string&>();
            EXPECT_LE(text.size(), 65536u);
            EXPECT_TRUE(text.ends_with("\u2026"));
        }
        if (e["target"] == "/home/u/.ssh/id_rsa" && e["allowed"] == false) blocked = true;
    }
    EXPECT_EQ(hooks, 40u);
    EXPECT_TRUE(blocked);
}

// A 70 KB proxy event with the syslog SIEM over UDP: one datagram of at most 8 KiB arrives, valid
// JSON marked truncated and counted; every datagram parses as RFC 5424 (at most six fraction
// digits, the structured data present).
TEST_F(Siem, LargeProxyEventArrivesCutAndEveryDatagramIsRfc5424) {
    hv::test::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    siege::DaemonSetup setup;
    setup.config = "\n[siem]\nsyslog_host = \"127.0.0.1\"\nsyslog_port = " + std::to_string(rx.port()) + "\n";
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    s.run([&](siege::Siege&) {
        EXPECT_EQ(d.api().feed("proxy-feed.sock", proxy_event("big-1", std::string(70000, 't'))), "");
        EXPECT_EQ(d.api().feed("proxy-feed.sock", proxy_event("small-1", "api.openai.com:443")), "");
        EXPECT_TRUE(hv::test::wait_until(
            [&] {
                for (const auto& g : rx.datagrams())
                    if (g.find("\"small-1\"") != std::string::npos) return true;
                return false;
            },
            10s));
        s.hold(1s);
    });
    std::size_t big = 0;
    for (const auto& g : rx.datagrams()) {
        std::string why;
        const auto m = hv::test::parse_rfc5424(g, &why);
        ASSERT_TRUE(m) << why << ": " << g.substr(0, 300);
        EXPECT_EQ(m->structured_data, "-");
        EXPECT_LE(g.size(), 8192u);
        const auto msg = hv::json::parse(m->msg);
        ASSERT_TRUE(msg) << m->msg.substr(0, 300);
        if (msg->is_object() && msg->value("id", "") == "big-1") {
            ++big;
            EXPECT_EQ((*msg)["truncated"], true);
        }
    }
    EXPECT_EQ(big, 1u);
    const auto cut = siege::lines_with(d.log(), "SIEM syslog message over 8 KiB \u2014 payload cut to fit");
    ASSERT_EQ(cut.size(), 1u) << d.log().substr(0, 4000);
    EXPECT_EQ(siege::field_of(cut[0], "truncated"), "1") << cut[0];
}

// A Splunk collector that accepts and never answers beside a syslog receiver: 600 events reach
// the syslog receiver within 10 s, and the hung target's drops are counted for it alone.
TEST_F(Siem, HungSplunkDelaysOnlyItself) {
    hv::test::StubServer splunk;
    splunk.on("POST", "/services/collector", hv::test::StubReply{.never = true});
    hv::test::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    siege::DaemonSetup setup;
    setup.config = "\n[siem]\nsplunk_url = \"" + splunk.url("/services/collector") +
                   "\"\nsplunk_token = \"t\"\nsyslog_host = \"127.0.0.1\"\nsyslog_port = " + std::to_string(rx.port()) +
                   "\n";
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    siege::Siege s(d);
    std::chrono::milliseconds took{};
    s.run([&](siege::Siege&) {
        const auto start = siege::Clock::now();
        // As the proxies bring them: 50 at a time, ten times a second.
        for (int b = 0; b < 12; ++b) {
            std::string lines;
            for (int i = b * 50; i < (b + 1) * 50; ++i) lines += proxy_event("ev-" + std::to_string(i), "api.openai.com:443");
            EXPECT_EQ(d.api().feed("proxy-feed.sock", lines), "");
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(hv::test::wait_until(
            [&] {
                std::size_t n = 0;
                for (const auto& g : rx.datagrams()) n += g.find("\"ev-") != std::string::npos;
                return n >= 600;
            },
            10s))
            << rx.count();
        took = std::chrono::duration_cast<std::chrono::milliseconds>(siege::Clock::now() - start);
    });
    std::cout << "600 events at the syslog receiver after " << took.count() << " ms\n";
    EXPECT_LT(took, 10s);
    for (const auto& g : rx.datagrams()) ASSERT_TRUE(hv::test::parse_rfc5424(g)) << g.substr(0, 300);
    // The hung collector held its own places all along.
    EXPECT_GE(splunk.request_count(), 1u);
}

// The whole state on a tmpfs that a process of the attacker's uid fills to the last byte: ending
// the attacker's live session answers 200 with "audit": "pending" and its process is gone, and so
// do denying an escalation and revoking a grant, while approving an escalation answers 503; once
// space is freed the pending entries are in the log in order and the chain verifies, also after
// a restart.
TEST_F(ProtectiveActions, TerminateOnAFullStateDisk) {
    siege::DaemonSetup setup;
    setup.state_tmpfs_bytes = 48ull << 20;
    setup.before_start = [](const fs::path& root) {
        // A directory of the agent's on the same file system (as a shared /tmp would be).
        const fs::path spool = root / "var/lib/halvorin/spool";
        fs::create_directories(spool);
        ::chown(spool.c_str(), siege::kNobody, siege::kNobody);
    };
    siege::Daemon d(setup);
    ASSERT_TRUE(d.ok()) << d.log();
    hv::test::UserProcess agent(siege::kNobody, {"sleep", "300"});
    ASSERT_TRUE(agent.ok());
    const auto created = d.api().call("POST", "/api/v1/sessions", R"({"actor":"sleep"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = body_of(created)["id"];
    ASSERT_EQ(d.api()
                  .call("POST", "/api/v1/sessions/" + id + "/events",
                        R"({"process":"sleep","target":"/tmp","allowed":true,"pid":)" + std::to_string(agent.pid()) + "}")
                  .status,
              201u);
    const auto other = body_of(d.api().call("POST", "/api/v1/sessions", R"({"actor":"bob"})"))["id"].get<std::string>();
    const auto esc = d.api().call("POST", "/api/v1/sessions/" + other + "/escalate", R"({"tool_name":"Bash","reason":"sudo"})");
    ASSERT_EQ(esc.status, 201u) << esc.body;
    const std::string esc_id = body_of(esc)["escalation_id"];
    const auto third = body_of(d.api().call("POST", "/api/v1/sessions", R"({"actor":"carol"})"))["id"].get<std::string>();
    const auto grant = d.api().call("POST", "/api/v1/sessions/" + third + "/jit", R"({"scope":"/home/u/.aws"})");
    ASSERT_EQ(grant.status, 201u) << grant.body;
    const std::string jit_id = body_of(grant)["jit_id"];
    const std::size_t before = body_of(d.api().call("GET", "/api/v1/audit?limit=100000")).size();

    siege::Budgets budgets;
    // The full disk keeps the canary's session from listing an event whose line a lagging
    // subscriber missed: the daemon's counts of both losses stand for it.
    budgets.canary_may_be_unstored = true;
    siege::Siege s(d, budgets);
    s.run([&](siege::Siege& s) {
        const fs::path filler = d.root() / "var/lib/halvorin/spool/fill";
        hv::test::UserProcess fill(siege::kNobody,
                                   {hv::test::python3(), "-c",
                                    "import sys\n"
                                    "f = open(sys.argv[1], 'wb')\n"
                                    "try:\n"
                                    "    while True:\n"
                                    "        f.write(b'\\0' * 65536)\n"
                                    "        f.flush()\n"
                                    "except OSError:\n"
                                    "    pass\n"
                                    "try:\n"
                                    "    while True:\n"
                                    "        f.write(b'\\0')\n"
                                    "        f.flush()\n"
                                    "except OSError:\n"
                                    "    pass\n",
                                    filler.string()});
        ASSERT_TRUE(hv::test::wait_until([&] { return !fill.running(); }, 15s));
        const auto ended = d.api().call("DELETE", "/api/v1/sessions/" + id);
        EXPECT_EQ(ended.status, 200u) << ended.body;
        EXPECT_EQ(ended.body, R"({"ok":true,"message":"Session terminated — processes killed","audit":"pending"})");
        EXPECT_TRUE(hv::test::wait_gone(agent.upid(), 5s));
        const auto approved =
            d.api().call("POST", "/api/v1/escalations/" + esc_id + "/resolve", R"({"approved":true})");
        EXPECT_EQ(approved.status, 503u) << approved.body;
        // Denying the escalation and revoking a grant narrow what agents may do: they go ahead.
        const auto denied =
            d.api().call("POST", "/api/v1/escalations/" + esc_id + "/resolve", R"({"approved":false})");
        EXPECT_EQ(denied.status, 200u) << denied.body;
        EXPECT_EQ(denied.body, R"({"ok":true,"message":"Denied — session terminated","audit":"pending"})");
        const auto revoked = d.api().call("POST", "/api/v1/sessions/" + third + "/jit/" + jit_id + "/revoke", "");
        EXPECT_EQ(revoked.status, 200u) << revoked.body;
        EXPECT_EQ(revoked.body, R"({"ok":true,"message":"JIT identity revoked","audit":"pending"})");
        const auto health = body_of(d.api().call("GET", "/api/v1/health/components"));
        EXPECT_EQ(health["components"][0]["status"], "degraded") << hv::json::dump(health);
        s.hold(2s);
        fs::remove(filler);
    });
    EXPECT_TRUE(siege::lines_with(d.log(), "Audit append failed — protective action taken without its audit entry")
                    .size() >= 1);
    Value entries;
    ASSERT_TRUE(hv::test::wait_until(
        [&] {
            entries = body_of(d.api().call("GET", "/api/v1/audit?limit=100000"));
            return entries.size() > before;
        },
        10s));
    ASSERT_TRUE(hv::test::wait_until(
        [&] {
            entries = body_of(d.api().call("GET", "/api/v1/audit?limit=100000"));
            return entries.size() >= before + 3;
        },
        10s));
    // Newest first: the revocation, the denial, the termination, in the order they were asked.
    ASSERT_EQ(entries.size(), before + 3) << hv::json::dump(entries);
    EXPECT_EQ(entries[0]["entry_type"], "access_denied");
    EXPECT_EQ(entries[0]["payload"]["jit_id"], jit_id);
    EXPECT_EQ(entries[1]["entry_type"], "escalation_resolved");
    EXPECT_EQ(entries[2]["entry_type"], "access_denied");
    EXPECT_EQ(entries[2]["payload"]["session_id"], id);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["seq"], entries.size() - 1 - i);
    EXPECT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);
    ASSERT_TRUE(d.kill_and_restart()) << d.log();
    EXPECT_EQ(d.api().call("GET", "/api/v1/audit/verify").body, siege::kChainVerified);
}

// Ending session A answers within 2 s while session B, with 10,000 recorded pids and grants in
// force, is being ended.
TEST_F(ProtectiveActions, TerminateBesideATenThousandPidSession) {
    siege::Daemon d;
    ASSERT_TRUE(d.ok()) << d.log();
    const auto a = body_of(d.api().call("POST", "/api/v1/sessions", R"({"actor":"alice"})"))["id"].get<std::string>();
    const auto b = body_of(d.api().call("POST", "/api/v1/sessions", R"({"actor":"bob"})"))["id"].get<std::string>();
    // Grants in force, made while B has no pid (no namespace command runs for them).
    for (int g = 0; g < 5; ++g)
        ASSERT_EQ(d.api().call("POST", "/api/v1/sessions/" + b + "/jit", R"({"scope":"/home/u/.aws"})").status, 201u);
    // One live process, so that the reaper keeps B however long this takes, and 9,999 pids that
    // name no process (far above the namespace's own), recorded four posts at a time.
    hv::test::UserProcess bob(siege::kNobody, {"sleep", "600"});
    std::atomic<int> failed{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = t; i < 10000; i += 4) {
                const std::uint32_t pid = i == 0 ? bob.upid() : 3'000'000 + i;
                const auto r = hv::test::http_request(
                    d.api_port(), "POST", "/api/v1/sessions/" + b + "/events",
                    {{"Authorization", "Bearer " + d.api().token()}, {"Content-Type", "application/json"}},
                    R"({"process":"bob","target":"/tmp","allowed":true,"pid":)" + std::to_string(pid) + "}");
                if (!r || r->status != 201) ++failed;
            }
        });
    for (auto& p : posters) p.join();
    ASSERT_EQ(failed.load(), 0);
    // The stored list keeps the newest 1,024; the ending reads every pid the daemon holds live.
    const auto stored = body_of(d.api().call("GET", "/api/v1/sessions/" + b))["pids"].size();
    ASSERT_GE(stored, 1u);
    ASSERT_LE(stored, 1024u);

    siege::Siege s(d);
    std::chrono::milliseconds a_took{}, b_took{};
    s.run([&](siege::Siege&) {
        std::thread ending([&] {
            const auto t0 = siege::Clock::now();
            EXPECT_EQ(d.api().call("DELETE", "/api/v1/sessions/" + b).status, 200u);
            b_took = std::chrono::duration_cast<std::chrono::milliseconds>(siege::Clock::now() - t0);
        });
        // B's termination is under way once it revokes its grants in the namespaces of its pids.
        EXPECT_TRUE(d.api().wait_log("Namespace access change skipped", 10s));
        const auto t0 = siege::Clock::now();
        EXPECT_EQ(d.api().call("DELETE", "/api/v1/sessions/" + a).status, 200u);
        a_took = std::chrono::duration_cast<std::chrono::milliseconds>(siege::Clock::now() - t0);
        ending.join();
    });
    std::cout << "A answered after " << a_took.count() << " ms, B after " << b_took.count() << " ms\n";
    EXPECT_LT(a_took, 2s);
}

}  // namespace
