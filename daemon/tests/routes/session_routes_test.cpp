// Session lifecycle, event, escalation, hook, audit and identity routes over real HTTP.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include "analyzer/correlation.hpp"
#include "analyzer/observer.hpp"
#include "api/routes/procfs.hpp"
#include "config/config.hpp"
#include "secrets/dlp.hpp"
#include "common/log.hpp"
#include "server_fixture.hpp"

using namespace hv;
using hv::test::body_of;
using hv::test::Child;
using hv::test::HttpResponse;

namespace {

class SessionRoutes : public test::ApiRoutesTest {
protected:
    std::string op(bool ok, std::string_view message) {
        json::Value v = json::Value::object();
        v["ok"] = ok;
        v["message"] = message;
        return json::dump(v);
    }
};

}  // namespace

TEST_F(SessionRoutes, CreateAnswersIdAndActiveAndAudits) {
    auto r = api_->post("/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(r.status, 201u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto b = body_of(r);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.begin().key(), "id");
    EXPECT_EQ(b["state"], "ACTIVE");
    const std::string id = b["id"];
    EXPECT_EQ(id.size(), 36u);

    auto s = body_of(api_->get("/api/v1/sessions/" + id));
    EXPECT_EQ(s["state"], "ACTIVE");
    EXPECT_EQ(s["agent_type"], json::Value::parse(R"({"custom":"custom"})"));
    EXPECT_EQ(s["declared_scope"], json::Value::array());
    EXPECT_TRUE(s["ttl_secs"].is_null());

    auto entries = api_->audit_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entry_type, audit::AuditEntryType::AccessGranted);
    EXPECT_EQ(json::dump(entries[0].payload), R"({"session_id":")" + id + R"(","actor":"alice"})");

    // The agent type is matched exactly.
    auto claude = api_->create(R"({"actor":"a","agent_type":"Claude"})");
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + claude))["agent_type"], json::Value::parse(R"({"custom":"Claude"})"));
    auto chatgpt = api_->create(R"({"actor":"a","agent_type":"chatgpt","declared_scope":["/src"]})");
    auto c = body_of(api_->get("/api/v1/sessions/" + chatgpt));
    EXPECT_EQ(c["agent_type"], "chatgpt");
    EXPECT_EQ(c["declared_scope"], json::Value::parse(R"(["/src"])"));
}

TEST_F(SessionRoutes, BodyRejectionsAndUnknownSessions) {
    auto r = api_->post("/api/v1/sessions", R"({"agent_type":"claude"})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body,
              "Failed to deserialize the JSON body into the target type: missing field `actor` at line 1 column 23");
    EXPECT_EQ(api_->call("POST", "/api/v1/sessions", R"({"actor":"a"})", false).status, 415u);
    EXPECT_TRUE(api_->audit_entries().empty());

    auto g = api_->get("/api/v1/sessions/nope");
    EXPECT_EQ(g.status, 404u);
    EXPECT_EQ(g.body, op(false, "session not found"));
    auto d = api_->del("/api/v1/sessions/nope");
    EXPECT_EQ(d.status, 404u);
    EXPECT_EQ(d.body, op(false, "Not found or already ended"));
    auto a = api_->post("/api/v1/sessions/nope/approve");
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, op(false, "Not found or not waiting"));
    EXPECT_EQ(api_->get("/api/v1/sessions").body, "[]");
    // The read-only token may read but not change.
    EXPECT_EQ(api_->call("GET", "/api/v1/sessions", {}, false, &api_->read_only).status, 200u);
    EXPECT_EQ(api_->call("POST", "/api/v1/sessions", R"({"actor":"a"})", true, &api_->read_only).status, 403u);
}

TEST_F(SessionRoutes, ListNewestFirstApproveAndExpiry) {
    auto a = api_->create();
    auto b = api_->create(R"({"actor":"bob","ttl_secs":0})");
    auto list = body_of(api_->get("/api/v1/sessions"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[0]["state"], "EXPIRED");  // a lifetime of 0 s ends at the first read
    EXPECT_EQ(list[1]["id"], a);
    auto r = api_->post("/api/v1/sessions/" + a + "/approve");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(api_->audit_entries().size(), 2u);
    EXPECT_EQ(api_->del("/api/v1/sessions/" + b).status, 404u);
}

TEST_F(SessionRoutes, TerminateWithoutPidsAndTwice) {
    auto id = api_->create();
    auto r = api_->del("/api/v1/sessions/" + id);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, op(true, "Session terminated — processes killed"));
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + id))["state"], "TERMINATED");
    EXPECT_EQ(api_->del("/api/v1/sessions/" + id).status, 404u);
    auto entries = api_->audit_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].entry_type, audit::AuditEntryType::AccessDenied);
    EXPECT_EQ(json::dump(entries[1].payload),
              R"({"session_id":")" + id + R"(","reason":"terminated_by_admin","pids_killed":[]})");
    EXPECT_FALSE(cap_->contains("Terminate: all PIDs filtered by safety check — nothing to kill"));
}

TEST_F(SessionRoutes, PostedEventsMarkPrivilegedAndList) {
    auto id = api_->create();
    auto r = api_->post("/api/v1/sessions/" + id + "/events",
                        R"({"process":"cat","target":"/home/u/.ssh/id_rsa","allowed":false,"kind":"FILE_OPEN"})");
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, op(true, "event recorded"));
    r = api_->post("/api/v1/sessions/" + id + "/events",
                   R"({"process":"curl","target":"example.com:443","allowed":false,"kind":"network_connect"})");
    EXPECT_EQ(r.status, 201u);
    api_->post("/api/v1/sessions/" + id + "/events", R"({"process":"ls","target":"/tmp","allowed":true,"kind":"llm_request"})");

    auto s = body_of(api_->get("/api/v1/sessions/" + id));
    EXPECT_EQ(s["privileged"], true);
    EXPECT_EQ(s["privileged_reason"], "Sensitive access: /home/u/.ssh/id_rsa");
    EXPECT_EQ(s["event_count"], 3);
    EXPECT_EQ(api_->state->events_total->load(), 3u);
    EXPECT_EQ(api_->state->threats_blocked->load(), 2u);

    auto ev = body_of(api_->get("/api/v1/sessions/" + id + "/events"));
    EXPECT_EQ(ev["session_id"], id);
    ASSERT_EQ(ev["count"], 3);
    EXPECT_EQ(ev["events"][0]["kind"], "file_open");  // llm_request cannot be posted
    EXPECT_EQ(ev["events"][0]["process"], "ls");
    EXPECT_EQ(ev["events"][1]["kind"], "network_connect");
    EXPECT_EQ(ev["events"][1]["reason"], "Halvorin Security policy");
    EXPECT_EQ(ev["events"][2]["kind"], "file_open");
    EXPECT_EQ(ev["events"][2]["pid"], 0);

    auto replay = body_of(api_->get("/api/v1/sessions/" + id + "/llm-replay"));
    EXPECT_EQ(replay["count"], 0);
    EXPECT_EQ(replay["events"], json::Value::array());

    auto missing = api_->post("/api/v1/sessions/nope/events", R"({"process":"p","target":"t","allowed":false})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, op(false, "session not found"));
    EXPECT_EQ(api_->state->events_total->load(), 3u);
    EXPECT_EQ(api_->get("/api/v1/sessions/nope/events").status, 404u);
    EXPECT_EQ(api_->get("/api/v1/sessions/nope/llm-replay").status, 404u);
    // Posted events write no audit entry.
    EXPECT_EQ(api_->audit_entries().size(), 1u);
}

// A posted event keeps at most 4 KiB of its process and target, as it is stored and as it marks
// the session privileged.
// A request of a session that has ended is neither approved nor denied: nothing would resume,
// and the answer says what state the session is in, as for any session that waits for nothing.
TEST_F(SessionRoutes, ResolvingARequestOfAnEndedSessionSaysItsState) {
    auto id = api_->create();
    auto e = api_->post("/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Bash","reason":"needs sudo"})");
    ASSERT_EQ(e.status, 201u);
    const std::string esc = body_of(e)["escalation_id"];
    ASSERT_EQ(api_->del("/api/v1/sessions/" + id).status, 200u);
    const auto entries_before = api_->audit_entries().size();
    for (const char* body : {R"({"approved":true})", R"({"approved":false})"}) {
        SCOPED_TRACE(body);
        auto r = api_->post("/api/v1/escalations/" + esc + "/resolve", body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, op(false, "Session is not live (state: TERMINATED)"));
    }
    auto s = body_of(api_->get("/api/v1/sessions/" + id));
    EXPECT_EQ(s["state"], "TERMINATED");
    EXPECT_TRUE(s["escalations"][0]["approved"].is_null());
    EXPECT_EQ(api_->audit_entries().size(), entries_before);
}

TEST_F(SessionRoutes, PostedNamesAreStoredCut) {
    auto id = api_->create();
    const std::string mark = "\u2026";
    const std::string big(1000000, 'x');
    auto r = api_->post("/api/v1/sessions/" + id + "/events",
                        R"({"process":")" + big + R"(","target":")" + big + R"(","allowed":false})");
    ASSERT_EQ(r.status, 201u) << r.body.substr(0, 200);
    const std::string cut = std::string(4096 - mark.size(), 'x') + mark;
    auto ev = body_of(api_->get("/api/v1/sessions/" + id + "/events"));
    ASSERT_EQ(ev["count"], 1);
    EXPECT_EQ(ev["events"][0]["process"], cut);
    EXPECT_EQ(ev["events"][0]["target"], cut);
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + id))["privileged_reason"], "Sensitive access: " + cut);
}

TEST_F(SessionRoutes, EscalationsRaiseListResolve) {
    auto id = api_->create();
    auto e = api_->post("/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Bash","reason":"needs sudo"})");
    ASSERT_EQ(e.status, 201u);
    const std::string esc = body_of(e)["escalation_id"];
    auto list = body_of(api_->get("/api/v1/escalations"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["escalation_id"], esc);
    EXPECT_EQ(list[0]["tool_name"], "Bash");

    auto r = api_->post("/api/v1/escalations/" + esc + "/resolve", R"({"approved":true})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, op(true, "Approved — session resumed"));
    r = api_->post("/api/v1/escalations/" + esc + "/resolve", R"({"approved":true})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, op(false, "Already resolved"));
    r = api_->post("/api/v1/escalations/unknown/resolve", R"({"approved":"yes"})");
    EXPECT_EQ(r.status, 422u);  // the body is read before the handler runs
    r = api_->post("/api/v1/escalations/unknown/resolve", R"({"approved":false})");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, op(false, "Escalation not found"));
    EXPECT_EQ(api_->post("/api/v1/sessions/nope/escalate", R"({"tool_name":"x","reason":"y"})").body,
              op(false, "Session not found or not active"));

    // Denial terminates the session and revokes its grants.
    auto e2 = body_of(api_->post("/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Read","reason":"r"})"));
    api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})");
    r = api_->post("/api/v1/escalations/" + e2["escalation_id"].get<std::string>() + "/resolve",
                   R"({"approved":false,"reviewer":"carol"})");
    EXPECT_EQ(r.body, op(true, "Denied — session terminated"));
    auto s = body_of(api_->get("/api/v1/sessions/" + id));
    EXPECT_EQ(s["state"], "TERMINATED");
    EXPECT_EQ(s["jit_identities"][0]["revoked"], true);
    EXPECT_EQ(s["escalations"][1]["reviewer"], "carol");

    std::vector<std::string> kinds;
    for (const auto& en : api_->audit_entries()) kinds.push_back(std::string(audit::entry_type_name(en.entry_type)));
    EXPECT_EQ(kinds, (std::vector<std::string>{"access_granted", "escalation_requested", "escalation_resolved",
                                               "escalation_requested", "access_granted", "escalation_resolved"}));
    EXPECT_EQ(json::dump(api_->audit_entries().back().payload),
              R"({"escalation_id":")" + e2["escalation_id"].get<std::string>() + R"(","session_id":")" + id +
                  R"(","approved":false,"reviewer":"carol"})");
}

TEST_F(SessionRoutes, HookEventsGoToTheTimeline) {
    auto r = api_->post("/api/v1/hook-event",
                        R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","agent_type":"claude","prompt":"hi"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(api_->post("/api/v1/hook-event", R"({"hook_event_name":"PostToolUse"})").body, R"({"status":"ok"})");
    EXPECT_EQ(api_->post("/api/v1/hook-event", "[1,2]").body, R"({"status":"ok"})");
    EXPECT_EQ(api_->post("/api/v1/hook-event", "{").status, 400u);
    auto events = api_->timeline->all_recent(3600, 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id.rfind("hook-s1-", 0), 0u);
    EXPECT_EQ(events[0].target, "claude:hook");
    EXPECT_TRUE(api_->audit_entries().empty());
}

TEST_F(SessionRoutes, AuditListVerifyExport) {
    EXPECT_EQ(api_->get("/api/v1/audit").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/audit/verify").body,
              R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})");
    for (int i = 0; i < 250; ++i) api_->audit->try_append(audit::AuditEntryType::PolicyChange, json::Value(i));
    auto all = body_of(api_->get("/api/v1/audit"));
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[0]["seq"], 249);
    EXPECT_EQ(body_of(api_->get("/api/v1/audit?limit=5")).size(), 5u);
    EXPECT_EQ(body_of(api_->get("/api/v1/audit?limit=0")).size(), 0u);
    EXPECT_EQ(body_of(api_->get("/api/v1/audit?limit=1000&foo=1")).size(), 250u);

    struct Bad {
        std::string_view query, reason;
    } bad[] = {
        {"limit=abc", "invalid digit found in string"},
        {"limit=-1", "invalid digit found in string"},
        {"limit=", "cannot parse integer from empty string"},
        {"limit=18446744073709551616", "number too large to fit in target type"},
        {"limit=5&limit=6", "duplicate field `limit`"},
    };
    for (const auto& b : bad)
        for (std::string_view path : {"/api/v1/audit?", "/api/v1/audit/export?"}) {
            auto r = api_->get(std::string(path) + std::string(b.query));
            EXPECT_EQ(r.status, 400u) << b.query;
            EXPECT_EQ(r.body, "Failed to deserialize query string: " + std::string(b.reason)) << b.query;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }

    auto ex = api_->get("/api/v1/audit/export?limit=5");
    EXPECT_EQ(ex.status, 200u);
    EXPECT_EQ(ex.header("content-disposition"), R"(attachment; filename="halvorin-audit.json")");
    EXPECT_EQ(ex.header("content-type"), "application/json");
    auto doc = body_of(ex);
    EXPECT_EQ(doc["entry_count"], 250);
    EXPECT_EQ(doc["chain_valid"], true);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"exported_at", "chain_valid", "entry_count", "entries", "export_version",
                                              "product", "compliance_note"}));
    EXPECT_EQ(api_->call("GET", "/api/v1/audit/verify", {}, false, &api_->read_only).status, 200u);
}

TEST_F(SessionRoutes, AgentIdentities) {
    auto id = api_->create(R"({"actor":"alice","agent_type":"claude","declared_scope":["/src"]})");
    auto ended = api_->create(R"({"actor":"bob"})");
    api_->del("/api/v1/sessions/" + ended);
    auto list = body_of(api_->get("/api/v1/agent-identity"));
    ASSERT_EQ(list["count"], 1);
    auto row = list["identities"][0];
    EXPECT_EQ(row["session_id"], id);
    EXPECT_EQ(row["agent_type"], "claude");
    EXPECT_EQ(row["provider"], "anthropic");
    EXPECT_EQ(row["profile"], "Coding Agent");
    EXPECT_EQ(row["risk_score"], 0);
    EXPECT_TRUE(row["pid"].is_null());
    EXPECT_EQ(row["state"], "ACTIVE");

    auto full = body_of(api_->get("/api/v1/agent-identity/" + id));
    EXPECT_EQ(full["agent"]["type"], "claude");
    EXPECT_TRUE(full["lineage"]["pid"].is_null());
    EXPECT_EQ(full["lineage"]["process_tree"], json::Value::array());
    EXPECT_EQ(full["policy"]["declared_scope"], json::Value::parse(R"(["/src"])"));
    EXPECT_EQ(full["policy"]["profile"], "Coding Agent");
    EXPECT_EQ(full["policy"]["active_rules"], 11);
    EXPECT_EQ(full["policy"]["violations"], 0);
    EXPECT_EQ(full["policy"]["containment"], "active");
    EXPECT_EQ(full["data_exfiltration"]["action_mode"], "block");
    // An ended session still has an identity, without its policy.
    auto gone = api_->get("/api/v1/agent-identity/" + ended);
    EXPECT_EQ(gone.status, 200u);
    EXPECT_EQ(body_of(gone)["policy"]["profile"], "None");
    EXPECT_EQ(body_of(gone)["policy"]["containment"], "inactive");
    auto missing = api_->get("/api/v1/agent-identity/nope");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, op(false, "session not found"));

    // With a live pid the lineage comes from /proc.
    Child sleeper({"sleep", "300"});
    api_->post("/api/v1/sessions/" + id + "/events",
               R"({"process":"sleep","target":"/tmp","allowed":true,"pid":)" + std::to_string(sleeper.pid()) + "}");
    for (int i = 0; i < 200 && api::procfs::read_file("/proc/" + std::to_string(sleeper.pid()) + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    full = body_of(api_->get("/api/v1/agent-identity/" + id));
    EXPECT_EQ(full["lineage"]["pid"], sleeper.pid());
    EXPECT_EQ(full["lineage"]["ppid"], ::getpid());
    ASSERT_FALSE(full["lineage"]["process_tree"].empty());
    EXPECT_EQ(full["lineage"]["process_tree"].back(), "sleep");
    EXPECT_EQ(full["agent"]["binary_path"].get<std::string>().find("sleep") != std::string::npos, true);
}

TEST_F(SessionRoutes, IdentityReadsObserverViolationsAndDlpAction) {
    auto id = api_->create(R"({"actor":"alice","agent_type":"DeepSeek"})");
    EXPECT_EQ(body_of(api_->get("/api/v1/agent-identity/" + id))["policy"]["profile"], "Default (Restrictive)");
    SecurityEvent e;
    e.id = "e1";
    e.kind = EventKind::FileOpen;
    e.process = "cat";
    e.target = "/home/u/.ssh/id_rsa";
    ASSERT_TRUE(api_->observer->evaluate(id, e).has_value());  // credential access: 20
    e.kind = EventKind::ProcessExec;
    e.target = "/usr/bin/make";
    ASSERT_TRUE(api_->observer->evaluate(id, e).has_value());  // warned exec: 10
    auto full = body_of(api_->get("/api/v1/agent-identity/" + id));
    EXPECT_EQ(full["policy"]["violations"], 2);
    EXPECT_EQ(full["risk_score"], 30);
    api_->dlp->set_pii_action(config::PiiAction::Redact);
    EXPECT_EQ(body_of(api_->get("/api/v1/agent-identity/" + id))["data_exfiltration"]["action_mode"], "redact");
    auto list = body_of(api_->get("/api/v1/agent-identity"));
    EXPECT_EQ(list["identities"][0]["violations"], 2);
    EXPECT_EQ(list["identities"][0]["risk_score"], 30);
}

TEST_F(SessionRoutes, PostedEventsAreCorrelated) {
    auto id = api_->create(R"({"actor":"alice"})");
    const std::string path = "/api/v1/sessions/" + id + "/events";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(api_->post(path, R"({"kind":"file_open","process":"python3","target":"/home/u/.ssh/id_rsa","allowed":true})").status, 201u);
        EXPECT_EQ(api_->post(path, R"({"kind":"network_connect","process":"python3","target":"203.0.113.9:443","allowed":true})").status, 201u);
    }
    auto via_api = cap_->find("Attack chain detected via API event");
    ASSERT_EQ(via_api.size(), 1u);
    EXPECT_EQ(via_api[0].level, log::Level::Warn);
    EXPECT_EQ(*via_api[0].field("session"), id);
    EXPECT_EQ(*via_api[0].field("pattern"), "Credential Exfiltration");
    EXPECT_EQ(*via_api[0].field("severity"), "critical");
    auto chains = api_->correlation->chains_for_session(id, 10);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].pattern_id, "credential_exfil");
    // An agent's process in the window keeps the exfiltration pattern quiet.
    auto agent = api_->create(R"({"actor":"alice"})");
    const std::string agent_path = "/api/v1/sessions/" + agent + "/events";
    api_->post(agent_path, R"({"kind":"file_open","process":"claude","target":"/home/u/.ssh/id_rsa","allowed":true})");
    api_->post(agent_path, R"({"kind":"network_connect","process":"claude","target":"203.0.113.9:443","allowed":true})");
    EXPECT_TRUE(api_->correlation->chains_for_session(agent, 10).empty());
}
