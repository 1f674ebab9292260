// The real `hv` binary's session, escalation, audit, policy, enforcement and file-access commands
// against the real daemon on a temporary root, with the daemon's own token (found through HOME)
// or with its read-only token.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "hv_env.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

using nlohmann::ordered_json;

ProgramResult hv_on(const ApiDaemon& d, std::vector<std::string> words) { return hv_on(d, d.home(), std::move(words)); }

std::string api_of(const ApiDaemon& d) { return "http://127.0.0.1:" + std::to_string(d.port()); }

ordered_json get_json(const ApiDaemon& d, std::string_view path) {
    auto r = d.call("GET", path);
    EXPECT_EQ(r.status, 200u) << path << ": " << r.body;
    return ordered_json::parse(r.body, nullptr, false);
}

std::string new_session(const ApiDaemon& d, std::string_view actor = "claude") {
    auto r = d.call("POST", "/api/v1/sessions",
                    R"({"actor":")" + std::string(actor) + R"(","agent_type":"claude"})");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto v = ordered_json::parse(r.body, nullptr, false);
    return v.is_object() && v.contains("id") ? v["id"].get<std::string>() : std::string();
}

std::string spaces_after(std::string_view text, size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ');
}

const std::string kSessionHeading = [] {
    std::string h = "ID                                     STATE        ACTOR                AGENT              JIT    EVENTS\n";
    for (int i = 0; i < 105; ++i) h += "\u2500";
    return h + "\n";
}();

class HvManagement : public SuiteDaemon<HvManagement> {};

// A daemon of its own: the test needs to know every session or entry it holds.
std::unique_ptr<ApiDaemon> own_daemon() {
    auto d = std::make_unique<ApiDaemon>();
    if (!d->start()) {
        ADD_FAILURE() << d->log();
        return nullptr;
    }
    return d;
}

TEST(HvSessions, ListFiltersAgainstTheDaemonsSessions) {
    auto d = own_daemon();
    ASSERT_TRUE(d);
    const std::string live = new_session(*d, "claude");
    const std::string ended = new_session(*d, "gemini");
    ASSERT_FALSE(live.empty());
    ASSERT_FALSE(ended.empty());
    auto killed = d->call("DELETE", "/api/v1/sessions/" + ended);
    ASSERT_EQ(killed.status, 200u) << killed.body;

    auto sessions = get_json(*d, "/api/v1/sessions");
    ASSERT_TRUE(sessions.is_array());
    ASSERT_EQ(sessions.size(), 2u);
    std::string live_row, ended_row;
    for (const auto& s : sessions) {
        const std::string id = s["id"];
        const std::string state = s["state"];
        const std::string actor = s["actor"];
        const std::string row = id + spaces_after(id, 38) + " " +
                                (state == "ACTIVE" ? "\x1b[32m" : "\x1b[31m") + state + spaces_after(state, 12) +
                                "\x1b[0m  " + actor + spaces_after(actor, 19) + " claude             0      " +
                                std::to_string(s["event_count"].get<uint64_t>()) + "\n";
        (id == live ? live_row : ended_row) = row;
        EXPECT_EQ(state, id == live ? "ACTIVE" : "TERMINATED");
    }
    auto listed = hv_on(*d, {"sessions", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, kSessionHeading + live_row + "\n1 session(s) shown.\n");
    auto gone = hv_on(*d, {"sessions", "list", "-f", "ended"});
    EXPECT_EQ(gone.out, kSessionHeading + ended_row + "\n1 session(s) shown.\n");
    // Both, in the daemon's order.
    const bool live_first = sessions[0]["id"] == live;
    auto all = hv_on(*d, {"sessions", "list", "-f", "x"});
    EXPECT_EQ(all.out, kSessionHeading + (live_first ? live_row + ended_row : ended_row + live_row) +
                           "\n2 session(s) shown.\n");

    auto one = hv_on(*d, {"sessions", "get", live});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, get_json(*d, "/api/v1/sessions/" + live).dump(2) + "\n");

    auto missing = hv_on(*d, {"sessions", "get", "nope"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: Daemon API " + api_of(*d) +
                               "/api/v1/sessions/nope returned HTTP 404: {\"ok\":false,\"message\":\"session not found\"}\n");

    // Such ids go to the daemon as typed; its refusal is the error.
    for (const char* odd : {"a b", "a/b", "a%zz", "a?b=1"}) {
        auto r = hv_on(*d, {"sessions", "get", odd});
        EXPECT_EQ(r.status, 1) << odd;
        EXPECT_TRUE(r.err.starts_with("Error: Daemon API " + api_of(*d) + "/api/v1/sessions/" + odd + " returned HTTP 4"))
            << r.err;
    }

    auto terminated = hv_on(*d, {"sessions", "terminate", live});
    EXPECT_EQ(terminated.status, 0) << terminated.err;
    EXPECT_EQ(terminated.out, "{\n  \"ok\": true,\n  \"message\": \"Session terminated \u2014 processes killed\"\n}\n");
    EXPECT_EQ(hv_on(*d, {"sessions", "list"}).out, "No sessions.\n");
}

TEST_F(HvManagement, CreateAndTheReadOnlyToken) {
    const ApiDaemon& d = *daemon_;
    auto created = hv_on(d, {"sessions", "create", "-a", "hv-create", "-t", "codex"});
    EXPECT_EQ(created.status, 0) << created.err;
    ASSERT_TRUE(created.out.starts_with("Created: {\n")) << created.out;
    auto reply = ordered_json::parse(created.out.substr(9), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << created.out;
    EXPECT_EQ(created.out, "Created: " + reply.dump(2) + "\n");
    auto stored = get_json(d, "/api/v1/sessions/" + reply.value("id", std::string()));
    EXPECT_EQ(stored.value("actor", ""), "hv-create");
    EXPECT_EQ(stored.value("agent_type", ""), "codex");

    const std::string read_only = d.read_only_token();
    if (read_only.empty()) GTEST_SKIP() << "the daemon wrote no read-only token";
    TempDir empty("hv-ro-home");
    auto refused = hv_on(d, empty.path(), {"sessions", "create", "-a", "x"}, {"HV_API_TOKEN=" + read_only});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Daemon API " + api_of(d) +
                               "/api/v1/sessions returned HTTP 403: This token is read-only; a full-scope token is "
                               "required to modify policy\n");
    // Reading works with it.
    EXPECT_EQ(hv_on(d, empty.path(), {"escalations", "list"}, {"HV_API_TOKEN=" + read_only}).status, 0);
}

TEST_F(HvManagement, EscalationsListAndDeny) {
    const ApiDaemon& d = *daemon_;
    const std::string id = new_session(d, "esc-actor");
    ASSERT_FALSE(id.empty());
    auto r = d.call("POST", "/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"bash","reason":"needs root"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string esc = ordered_json::parse(r.body)["escalation_id"];

    auto pending = get_json(d, "/api/v1/escalations");
    ASSERT_TRUE(pending.is_array());
    std::string expected = std::to_string(pending.size()) + " pending escalation(s):\n\n";
    for (const auto& e : pending) {
        const std::string eid = e["escalation_id"];
        expected += "  \x1b[33m" + eid + "\x1b[0m" + (e["privileged"] == true ? " \x1b[33m[PRIVILEGED]\x1b[0m" : "") +
                    "\n    Session: " + e["session_id"].get<std::string>() + "  Actor: " + e["actor"].get<std::string>() +
                    "\n    Tool:    \x1b[36m" + e["tool_name"].get<std::string>() + "\x1b[0m\n    Reason:  " +
                    e["reason"].get<std::string>() + "\n    At:      " + e["requested_at"].get<std::string>() +
                    "\n    \u2192 hv escalations approve " + eid + "\n    \u2192 hv escalations deny    " + eid + "\n\n";
    }
    auto listed = hv_on(d, {"escalations", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected);
    EXPECT_NE(listed.out.find("    Tool:    \x1b[36mbash\x1b[0m\n    Reason:  needs root\n"), std::string::npos);

    auto denied = hv_on(d, {"escalations", "deny", esc});
    EXPECT_EQ(denied.status, 0) << denied.err;
    EXPECT_EQ(denied.out, "\x1b[31mDenied \u2014 session terminated\x1b[0m\n");
    EXPECT_EQ(get_json(d, "/api/v1/sessions/" + id).value("state", ""), "TERMINATED");
    // The reviewer the tool sent is in the audit entry of the resolution.
    const std::string audit = d.call("GET", "/api/v1/audit?limit=20").body;
    EXPECT_NE(audit.find("\"reviewer\":\"admin\""), std::string::npos) << audit;

    auto again = hv_on(d, {"escalations", "deny", esc});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.starts_with("Error: Daemon API " + api_of(d) + "/api/v1/escalations/" + esc +
                                      "/resolve returned HTTP 400: "))
        << again.err;
}

std::string summary_of(const ordered_json& entry) {
    std::string s = entry.contains("payload") ? entry["payload"].dump() : "null";
    if (s.size() <= 60) return s;
    size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    return s.substr(0, cut) + "\u2026";
}

TEST_F(HvManagement, AuditRecentShowsTheNewestEntries) {
    const ApiDaemon& d = *daemon_;
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(new_session(d, "audit-" + std::to_string(i)).empty());
    auto entries = get_json(d, "/api/v1/audit?limit=5");
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 5u);
    std::string expected = "SEQ    TIME                       TYPE                       SUMMARY\n";
    for (int i = 0; i < 100; ++i) expected += "\u2500";
    expected += "\n";
    for (const auto& e : entries) {
        const std::string seq = std::to_string(e["seq"].get<uint64_t>());
        const std::string ts = e["timestamp"], type = e["entry_type"];
        expected += seq + spaces_after(seq, 6) + " " + ts + spaces_after(ts, 26) + " " + type + spaces_after(type, 26) +
                    " " + summary_of(e) + "\n";
    }
    expected += "\n5 entries shown.\n";
    auto recent = hv_on(d, {"audit", "recent", "-l", "5"});
    EXPECT_EQ(recent.status, 0) << recent.err;
    EXPECT_EQ(recent.out, expected);
}

TEST(HvAudit, VerifyFailsOnABrokenChain) {
    if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
    auto d = own_daemon();
    ASSERT_TRUE(d);
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(new_session(*d, "chain-" + std::to_string(i)).empty());
    auto ok = hv_on(*d, {"audit", "verify"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "\x1b[32m\u2713 Chain integrity verified.\x1b[0m\n");

    // The entry of the third session is changed behind the stopped daemon's back.
    ASSERT_TRUE(d->stop()) << d->log();
    fs::path db;
    for (const auto& e : fs::recursive_directory_iterator(d->dir()))
        if (e.path().filename() == "store.sqlite3" && e.path().string().find("audit") != std::string::npos) db = e.path();
    ASSERT_FALSE(db.empty());
    ASSERT_EQ(run_sqlite3(db, "UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), 'chain-2', 'chain-X') AS BLOB) "
                              "WHERE instr(CAST(value AS TEXT), 'chain-2') > 0;"),
              0);
    ASSERT_TRUE(d->restart()) << d->log();
    auto verdict = get_json(*d, "/api/v1/audit/verify");
    ASSERT_EQ(verdict["valid"], false) << verdict.dump();
    const std::string first = std::to_string(verdict["first_invalid"].get<uint64_t>());

    auto broken = hv_on(*d, {"audit", "verify"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "\x1b[31m\u2717 CHAIN TAMPERED \u2014 see first_invalid_seq.\x1b[0m\n  First invalid sequence: " +
                              first + "\n");
    EXPECT_EQ(broken.err, "Error: Audit chain verification failed\n");
}

// The export's own time stamp differs between two requests; the rest is the same bytes.
std::string without_export_time(const std::string& body) {
    return std::regex_replace(body, std::regex("\"exported_at\":\"[^\"]*\""), "\"exported_at\":\"T\"");
}

TEST_F(HvManagement, AuditExportWritesTheRoutesBody) {
    const ApiDaemon& d = *daemon_;
    ASSERT_FALSE(new_session(d, "export").empty());
    TempDir dir("hv-export");
    const fs::path file = dir.path() / "f.json";
    auto r = hv_on(d, {"audit", "export", "-o", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Audit log exported to: " + file.string() + "\n");
    const std::string route = d.call("GET", "/api/v1/audit/export").body;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(without_export_time(read_file(file)), without_export_time(route));
    EXPECT_NE(route.find("\"exported_at\":\""), std::string::npos);

    // Without a usable token nothing is written.
    TempDir empty("hv-export-home");
    const fs::path none = dir.path() / "none.json";
    auto refused = hv_on(d, empty.path(), {"audit", "export", "-o", none.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: Daemon HTTP API is already activated by another client (likely the desktop app) whose token "
              "the CLI doesn't have. Set HV_API_TOKEN=<token> to use it.\n");
    EXPECT_FALSE(fs::exists(none));
    auto bad = hv_on(d, empty.path(), {"audit", "export", "-o", none.string()}, {"HV_API_TOKEN=" + std::string(64, 'b')});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: Daemon API " + api_of(d) + "/api/v1/audit/export returned HTTP 401: Invalid bearer token\n");
    EXPECT_FALSE(fs::exists(none));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(HvManagement, EnforcementSetCategoryRewritesThePosture) {
    const ApiDaemon& d = *daemon_;
    auto before = get_json(d, "/api/v1/enforcement");
    ASSERT_TRUE(before.is_object()) << before.dump();
    auto r = hv_on(d, {"enforcement", "set-category", "tool_misuse", "alert"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Enforcement tool_misuse \u2192 \x1b[33malert\x1b[0m\n"
                     "  saved to daemon.toml \u2014 restart to apply: sudo systemctl restart halvorin-daemon\n");
    auto after = get_json(d, "/api/v1/enforcement");
    auto expected = before;
    expected["categories"]["tool_misuse"] = "alert";
    EXPECT_EQ(after.dump(), expected.dump());

    auto shown = hv_on(d, {"enforcement", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("    tool_misuse              \x1b[33malert\x1b[0m\n"), std::string::npos) << shown.out;

    auto bad = hv_on(d, {"enforcement", "set-category", "credential_access", "BLOCK"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: action must be observe | alert | block (got 'BLOCK')\n");
}

TEST_F(HvManagement, FileAccessAddShowRemove) {
    const ApiDaemon& d = *daemon_;
    auto before = get_json(d, "/api/v1/file-access-rules");
    ASSERT_TRUE(before.contains("rules")) << before.dump();
    auto added = hv_on(d, {"file-access", "add", "*id_rsa"});
    EXPECT_EQ(added.status, 0) << added.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added.out, m, std::regex("Added \x1b\\[31mblock\x1b\\[0m rule for '\\*id_rsa' \\(id (cli-[0-9]{13})\\)\n")))
        << added.out;
    // The daemon keeps the rule without its null description.
    auto after = get_json(d, "/api/v1/file-access-rules");
    auto expected = before["rules"];
    expected.push_back(ordered_json::parse(R"({"id":")" + m[1].str() + R"(","pattern":"*id_rsa","action":"block","source":"custom"})"));
    EXPECT_EQ(after["rules"].dump(), expected.dump());

    auto shown = hv_on(d, {"file-access", "show"});
    EXPECT_NE(shown.out.find("  [" + m[1].str() + "] \x1b[31mBLOCK\x1b[0m *id_rsa  (custom)\n"), std::string::npos)
        << shown.out;

    auto none = hv_on(d, {"file-access", "remove", "x"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: no rule with id 'x' (list them with: hv file-access show)\n");
    auto removed = hv_on(d, {"file-access", "remove", m[1].str()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed rule " + m[1].str() + "\n");
    EXPECT_EQ(get_json(d, "/api/v1/file-access-rules")["rules"].dump(), before["rules"].dump());
}

TEST_F(HvManagement, BlockDomainOverTheApiAndOverTheSocket) {
    const ApiDaemon& d = *daemon_;
    auto api = hv_on(d, {"policy", "block-domain", "evil.example"});
    EXPECT_EQ(api.status, 0) << api.err;
    EXPECT_EQ(api.out, "{\n  \"ok\": true,\n  \"message\": \"Domain 'evil.example' blocked\"\n}\n");

    const std::string read_only = d.read_only_token();
    if (read_only.empty()) GTEST_SKIP() << "the daemon wrote no read-only token";
    TempDir empty("hv-ro-home");
    auto socket = hv_on(d, empty.path(), {"policy", "block-domain", "worse.example"}, {"HV_API_TOKEN=" + read_only});
    EXPECT_EQ(socket.status, 0) << socket.err;
    EXPECT_EQ(socket.out, "{\n  \"type\": \"ok\"\n}\n");
    EXPECT_EQ(socket.err, "");
    // The route audited its change. (This daemon holds no skill policy, so the deny lists that
    // GET /api/v1/policy gathers stay empty either way.)
    EXPECT_NE(d.call("GET", "/api/v1/audit?limit=50").body.find(R"({"action":"block_domain","value":"evil.example"})"),
              std::string::npos);

    auto shown = hv_on(d, {"policy", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, get_json(d, "/api/v1/policy").dump(2) + "\n");
}

TEST_F(HvManagement, NetworkShowAndSet) {
    const ApiDaemon& d = *daemon_;
    auto set = hv_on(d, {"network", "set-mode", "high"});
    EXPECT_EQ(set.status, 0) << set.err;
    const std::string enforce = get_json(d, "/api/v1/network").value("enforce", "");
    EXPECT_EQ(set.out, "Network policy updated:\n  mode: high  enforce: " + enforce + "\n");
    auto observe = hv_on(d, {"network", "set-enforce", "observe"});
    EXPECT_EQ(observe.out, "Network policy updated:\n  mode: high  enforce: observe\n");
    auto shown = hv_on(d, {"network", "show"});
    EXPECT_EQ(shown.out, "Network Policy:\n"
                         "  Mode:    \x1b[36mhigh\x1b[0m  \u2014 All outbound + consent for new destinations\n"
                         "  Enforce: \x1b[33mobserve\x1b[0m (violations logged)\n");
    auto bad = hv_on(d, {"network", "set-mode", "max"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: Daemon API " + api_of(d) + "/api/v1/network returned HTTP 4")) << bad.err;
}

}  // namespace
}  // namespace hv::test
