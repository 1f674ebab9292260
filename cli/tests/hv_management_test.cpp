// The real `hv` binary's session, escalation, audit, policy, network, enforcement and file-access
// commands against the stub (for replies the daemon never sends, and to see the exact requests)
// and against unix-socket and TCP peers.
#include <gtest/gtest.h>

#include <regex>

#include "common/json.hpp"
#include "hv_env.hpp"
#include "support/canned_peer.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

const std::string kToken(64, 'a');

// `hv` with a token in the environment, so that no registration request is made.
ProgramResult hv_with(const std::string& api, const fs::path& home, std::vector<std::string> words,
                      const std::string& socket = "/nonexistent/hv.sock") {
    std::vector<std::string> argv = {hv_binary().string(), "--socket", socket, "--api", api};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = hv_env(home);
    env.push_back("HV_API_TOKEN=" + kToken);
    return run_program(argv, env);
}

class HvStub : public ::testing::Test {
protected:
    ProgramResult hv(std::vector<std::string> words, const std::string& socket = "/nonexistent/hv.sock") {
        return hv_with(stub_.url(""), home_.path(), std::move(words), socket);
    }
    std::vector<StubRequest> posts() const {
        std::vector<StubRequest> out;
        for (auto& r : stub_.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    TempDir home_{"hv-mgmt-home"};
    StubServer stub_;
};

TEST_F(HvStub, SessionAndEscalationRequests) {
    stub_.on("POST", "/api/v1/sessions", StubReply{.status = 201, .body = R"({"id":"s1","state":"ACTIVE"})"});
    stub_.on("DELETE", "/api/v1/sessions/s1", StubReply{.status = 200, .body = R"({"session_id":"s1"})"});
    stub_.on("POST", "/api/v1/sessions/s1/approve", StubReply{.status = 200, .body = R"({"ok":true})"});
    stub_.on("POST", "/api/v1/escalations/e1/resolve", StubReply{.status = 200, .body = R"({"ok":true})"});
    stub_.on("POST", "/api/v1/escalations/e2/resolve",
             StubReply{.status = 200, .body = R"({"ok":true,"message":"Approved \u2014 session resumed"})"});

    auto created = hv({"sessions", "create", "-a", "claude"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Created: {\n  \"id\": \"s1\",\n  \"state\": \"ACTIVE\"\n}\n");
    auto terminated = hv({"sessions", "terminate", "s1"});
    EXPECT_EQ(terminated.out, "{\n  \"session_id\": \"s1\"\n}\n");
    auto approved = hv({"sessions", "approve", "s1"});
    EXPECT_EQ(approved.out, "{\n  \"ok\": true\n}\n");
    auto denied = hv({"escalations", "deny", "e1"});
    EXPECT_EQ(denied.out, "\x1b[31mDenied\x1b[0m\n");
    auto resumed = hv({"escalations", "approve", "e2", "-r", "bob"});
    EXPECT_EQ(resumed.out, "\x1b[32mApproved \u2014 session resumed\x1b[0m\n");

    auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body, R"({"actor":"claude","agent_type":"custom"})");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("Content-Length").has_value());
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(requests[2].body, "{}");
    EXPECT_EQ(requests[3].body, R"({"approved":false,"reviewer":"admin"})");
    EXPECT_EQ(requests[4].body, R"({"approved":true,"reviewer":"bob"})");
}

// A control character in a path is refused before anything is sent, registration included.
TEST_F(HvStub, ControlCharacterInAPathSendsNothing) {
    stub_.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    for (auto words : std::vector<std::vector<std::string>>{{"sessions", "get", "a\r\nHost: x"},
                                                            {"sessions", "terminate", "a\nb"},
                                                            {"escalations", "deny", "e\x01"},
                                                            {"session-events", "s\x7f"},
                                                            {"sessions", "approve", "s\xc2\x85"}}) {
        std::vector<std::string> argv = {hv_binary().string(), "--api", stub_.url("")};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = run_program(argv, hv_env(home_.path()));
        EXPECT_EQ(r.status, 1) << words[0];
        EXPECT_EQ(r.err, "Error: Invalid character in request path\n") << words[0];
    }
    EXPECT_EQ(stub_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(home_.path() / ".config/halvorin/api-token"));
}

// Spaces, "/", "%" and "?" in an id reach the daemon as typed; its answer is the error.
TEST(HvPeer, IdsGoToTheDaemonUnchanged) {
    TempDir home("hv-mgmt-home");
    CannedPeer peer(CannedPeer::Kind::Tcp);
    peer.reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\n\r\nbad request");
    auto r = hv_with(peer.url(), home.path(), {"sessions", "get", "a b/%2F?x=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Daemon API " + peer.url() + "/api/v1/sessions/a b/%2F?x=1 returned HTTP 400: bad request\n");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(peer.requests()[0].starts_with("GET /api/v1/sessions/a b/%2F?x=1 HTTP/1.1\r\n")) << peer.requests()[0];
}

// Reply bodies carry what agents did: their control characters reach the terminal escaped, as
// in the command layouts, whether the reply is refused, is not JSON or is a failed registration.
TEST_F(HvStub, ControlCharactersOfARepliedBodyAreEscapedInTheReport) {
    const std::string hostile = "a\x1b]0;owned\x07" "b\x1b[2J\xc2\x9b" "31mc\rd\x7f";
    const std::string shown = "a\\u{1b}]0;owned\\u{7}b\\u{1b}[2J\\u{9b}31mc\\u{d}d\\u{7f}";
    stub_.on("GET", "/api/v1/threats", StubReply{.status = 500, .body = hostile});
    stub_.on("GET", "/api/v1/nhi", StubReply{.status = 200, .body = hostile});
    auto refused = hv({"threats"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Daemon API " + stub_.url("") + "/api/v1/threats returned HTTP 500: " + shown + "\n");
    auto not_json = hv({"nhi"});
    EXPECT_EQ(not_json.status, 1);
    EXPECT_TRUE(not_json.err.starts_with("Error: Invalid JSON from " + stub_.url("") + "/api/v1/nhi: " + shown + "\n"))
        << not_json.err;
    for (const auto* r : {&refused, &not_json}) {
        EXPECT_EQ(r->err.find('\x1b'), std::string::npos);
        EXPECT_EQ(r->err.find("\xc2\x9b"), std::string::npos);
    }
}

TEST_F(HvStub, EnforcementChecksAndReadModifyWrite) {
    const std::string posture =
        R"({"default_action":"observe","categories":{"credential_access":"block","tool_misuse":"observe","zz":1},"extra":[1,2.5,-3]})";
    stub_.on("GET", "/api/v1/enforcement", StubReply{.status = 200, .body = posture});
    stub_.on("POST", "/api/v1/enforcement", StubReply{.status = 200, .body = R"({"ok":true})"});

    // The action is checked before any request.
    auto bad_action = hv({"enforcement", "set-category", "credential_access", "BLOCK"});
    EXPECT_EQ(bad_action.status, 1);
    EXPECT_EQ(bad_action.err, "Error: action must be observe | alert | block (got 'BLOCK')\n");
    EXPECT_EQ(stub_.request_count(), 0u);

    // The category after the fetch; nothing is posted.
    auto bad_category = hv({"enforcement", "set-category", "foo", "block"});
    EXPECT_EQ(bad_category.status, 1);
    EXPECT_EQ(bad_category.err,
              "Error: unknown category 'foo'.\nValid categories: credential_access, data_exfiltration, "
              "privilege_escalation, prompt_injection, supply_chain, excessive_agency, output_handling, "
              "memory_poisoning, tool_misuse, rogue_agent, system_prompt_leakage, mcp_tool_poisoning, harmful_content\n");
    EXPECT_EQ(stub_.request_count(), 1u);
    EXPECT_TRUE(posts().empty());

    const std::string restart = "  saved to daemon.toml \u2014 restart to apply: sudo systemctl restart halvorin-daemon\n";
    auto replaced = hv({"enforcement", "set-category", "tool_misuse", "alert"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out, "Enforcement tool_misuse \u2192 \x1b[33malert\x1b[0m\n" + restart);
    auto appended = hv({"enforcement", "set-category", "harmful_content", "block"});
    auto by_default = hv({"enforcement", "set-default", "block"});
    EXPECT_EQ(by_default.out, "Enforcement default \u2192 \x1b[31mblock\x1b[0m\n" + restart);
    auto p = posts();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].body,
              R"({"default_action":"observe","categories":{"credential_access":"block","tool_misuse":"alert","zz":1},"extra":[1,2.5,-3]})");
    EXPECT_EQ(p[1].body,
              R"({"default_action":"observe","categories":{"credential_access":"block","tool_misuse":"observe","zz":1,"harmful_content":"block"},"extra":[1,2.5,-3]})");
    EXPECT_EQ(p[2].body,
              R"({"default_action":"block","categories":{"credential_access":"block","tool_misuse":"observe","zz":1},"extra":[1,2.5,-3]})");
}

// A posture that is not an object, or has no categories, becomes one that holds the change.
TEST_F(HvStub, EnforcementOnOddPostures) {
    stub_.on("POST", "/api/v1/enforcement", StubReply{.status = 200});
    stub_.on("GET", "/api/v1/enforcement", StubReply{.status = 200, .body = "[1,2]"});
    EXPECT_EQ(hv({"enforcement", "set-default", "observe"}).status, 0);
    stub_.on("GET", "/api/v1/enforcement", StubReply{.status = 200, .body = R"({"default_action":"alert","categories":"x"})"});
    EXPECT_EQ(hv({"enforcement", "set-category", "tool_misuse", "alert"}).status, 0);
    stub_.on("GET", "/api/v1/enforcement", StubReply{.status = 200, .body = R"({"default_action":"alert"})"});
    EXPECT_EQ(hv({"enforcement", "set-category", "tool_misuse", "alert"}).status, 0);
    auto p = posts();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].body, R"({"default_action":"observe"})");
    EXPECT_EQ(p[1].body, R"({"default_action":"alert","categories":{"tool_misuse":"alert"}})");
    EXPECT_EQ(p[2].body, R"({"default_action":"alert","categories":{"tool_misuse":"alert"}})");
}

TEST_F(HvStub, FileAccessAddAndRemove) {
    const std::string old_rules =
        R"({"id":"r1","pattern":"*.pem","action":"block","source":"builtin","description":"keys","weight":2.5,"n":-3},{"z":1,"id":"dup"},{"id":"dup","pattern":"p"},{"id":7})";
    stub_.on("GET", "/api/v1/file-access-rules", StubReply{.status = 200, .body = R"({"rules":[)" + old_rules + "]}"});
    stub_.on("POST", "/api/v1/file-access-rules", StubReply{.status = 200, .body = R"({"ok":true})"});

    auto bad = hv({"file-access", "add", "x", "deny"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: action must be block | allow (got 'deny')\n");
    EXPECT_EQ(stub_.request_count(), 0u);

    auto added = hv({"file-access", "add", "*id_rsa"});
    EXPECT_EQ(added.status, 0) << added.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added.out, m, std::regex("Added \x1b\\[31mblock\x1b\\[0m rule for '\\*id_rsa' \\(id (cli-[0-9]{13})\\)\n")))
        << added.out;
    auto allowed = hv({"file-access", "add", "/home/u/.env", "allow", "-d", "dev env"});
    EXPECT_TRUE(std::regex_match(allowed.out, std::regex("Added allow rule for '/home/u/.env' \\(id cli-[0-9]{13}\\)\n")))
        << allowed.out;
    auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].body, R"({"rules":[)" + old_rules + R"(,{"id":")" + m[1].str() +
                             R"(","pattern":"*id_rsa","action":"block","source":"custom","description":null}]})");
    EXPECT_TRUE(p[1].body.ends_with(R"(","pattern":"/home/u/.env","action":"allow","source":"custom","description":"dev env"}]})"))
        << p[1].body;

    // Every rule with the id goes; the rest stay as received.
    auto removed = hv({"file-access", "remove", "dup"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed rule dup\n");
    p = posts();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].body,
              R"({"rules":[{"id":"r1","pattern":"*.pem","action":"block","source":"builtin","description":"keys","weight":2.5,"n":-3},{"id":7}]})");

    stub_.clear_requests();
    auto none = hv({"file-access", "remove", "x"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: no rule with id 'x' (list them with: hv file-access show)\n");
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(stub_.request_count(), 1u);
}

TEST_F(HvStub, FileAccessAddKeepsAHundredThousandRules) {
    std::string body = R"({"rules":[)";
    for (int i = 0; i < 100000; ++i) {
        if (i) body += ',';
        body += R"({"id":"r)" + std::to_string(i) + R"(","pattern":"/p/)" + std::to_string(i) +
                R"(","action":"block","source":"custom","description":null})";
    }
    body += "]}";
    stub_.on("GET", "/api/v1/file-access-rules", StubReply{.status = 200, .body = body});
    stub_.on("POST", "/api/v1/file-access-rules", StubReply{.status = 200});
    auto r = hv({"file-access", "add", "*id_rsa"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].body.starts_with(body.substr(0, body.size() - 2) + R"(,{"id":"cli-)")) << p[0].body.substr(0, 200);
}

TEST_F(HvStub, PolicyAndNetworkRequests) {
    stub_.on("POST", "/api/v1/network", StubReply{.status = 200, .body = R"({"ok":true,"mode":"high","enforce":"enforce"})"});
    auto mode = hv({"network", "set-mode", "high"});
    EXPECT_EQ(mode.out, "Network policy updated:\n  mode: high  enforce: enforce\n");
    auto enforce = hv({"network", "set-enforce", "Observe"});
    auto set_mode = hv({"policy", "set-mode", "enforce"});
    EXPECT_EQ(set_mode.status, 0);
    EXPECT_EQ(set_mode.out, "set-mode enforce \u2014 use: POST " + stub_.url("") + "/api/v1/policy\n");
    auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"mode":"high"})");
    EXPECT_EQ(requests[1].body, R"({"enforce":"Observe"})");
}

// The API refuses; the socket decides. Only {"type":"ok"} is success.
TEST_F(HvStub, BlockDomainFallsBackToTheSocket) {
    stub_.on("POST", "/api/v1/policy", StubReply{.status = 403, .body = "read-only"});
    CannedPeer ok(CannedPeer::Kind::Unix, home_.path() / "ok.sock");
    ok.reply("{\"type\":\"ok\"}\n");
    auto blocked = hv({"policy", "block-domain", "evil.example"}, (home_.path() / "ok.sock").string());
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_EQ(blocked.out, "{\n  \"type\": \"ok\"\n}\n");
    EXPECT_EQ(blocked.err, "");
    ASSERT_EQ(ok.requests().size(), 1u);
    EXPECT_EQ(ok.requests()[0], "{\"type\":\"update_policy\",\"action\":\"block_domain\",\"value\":\"evil.example\"}\n");
    ASSERT_EQ(stub_.request_count(), 1u);
    EXPECT_EQ(stub_.requests()[0].body, R"({"action":"block_domain","value":"evil.example"})");

    const std::string http_error = "Daemon API " + stub_.url("") + "/api/v1/policy returned HTTP 403: read-only";
    for (const char* answer : {R"({"type":"error","message":"no"})", R"({"type":"ok","x":1})", "[1]", "{\"type\":\"OK\"}"}) {
        CannedPeer other(CannedPeer::Kind::Unix, home_.path() / "other.sock");
        other.reply(std::string(answer) + "\n");
        auto refused = hv({"policy", "block-domain", "evil.example"}, (home_.path() / "other.sock").string());
        const std::string shown_answer = answer;
        EXPECT_EQ(refused.status, 1) << answer;
        EXPECT_EQ(refused.out, "") << answer;
        EXPECT_EQ(refused.err, "Error: Domain evil.example was not blocked: the daemon socket answered " + shown_answer +
                                   "\n\nCaused by:\n    " + http_error + "\n")
            << answer;
    }
    // No socket either: the socket's error.
    auto down = hv({"policy", "block-domain", "evil.example"}, (home_.path() / "none.sock").string());
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("Error: Cannot connect to daemon at " + (home_.path() / "none.sock").string() + "\n"))
        << down.err;
}

// ---- audit export ----

class HvExport : public HvStub {
protected:
    fs::path file() const { return home_.path() / "out" / "audit.json"; }
    void SetUp() override {
        fs::create_directories(file().parent_path());
        write_file(file(), "previous");
    }
    // Nothing but FILE itself in its directory: no temporary file is left behind.
    void expect_only_the_file() const {
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            ++entries;
            EXPECT_EQ(e.path(), file());
        }
        EXPECT_EQ(entries, 1u);
    }
};

TEST_F(HvExport, WritesTheBodyByteForByte) {
    // Whitespace at both ends and a byte that is not UTF-8 stay as sent, across chunk borders.
    const std::string body = "\n {\"entries\":[\"\xff\xfe\",\"\u00e9\"]} \r\n";
    stub_.on("GET", "/api/v1/audit/export",
             StubReply{.status = 200, .chunks = {body.substr(0, 3), body.substr(3, 12), body.substr(15)}});
    auto r = hv({"audit", "export", "-o", file().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Audit log exported to: " + file().string() + "\n");
    EXPECT_EQ(read_file(file()), body);
    expect_only_the_file();

    stub_.on("GET", "/api/v1/audit/export", StubReply{.status = 200, .body = ""});
    EXPECT_EQ(hv({"audit", "export", "-o", file().string()}).status, 0);
    EXPECT_EQ(read_file(file()), "");
    ASSERT_EQ(stub_.requests().size(), 2u);
    EXPECT_EQ(stub_.requests()[0].target, "/api/v1/audit/export");
}

TEST_F(HvExport, ARefusedOrCutExportLeavesTheFileAsItWas) {
    stub_.on("GET", "/api/v1/audit/export", StubReply{.status = 401, .body = "Invalid bearer token"});
    auto refused = hv({"audit", "export", "-o", file().string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Daemon API " + stub_.url("") + "/api/v1/audit/export returned HTTP 401: Invalid bearer token\n");
    EXPECT_EQ(read_file(file()), "previous");
    expect_only_the_file();

    const std::string body(200000, 'x');
    for (bool chunked : {false, true}) {
        StubReply cut{.status = 200, .truncate_at = 150000};
        if (chunked) {
            cut.chunks = {body.substr(0, 100000), body.substr(100000)};
        } else {
            cut.body = body;
        }
        stub_.on("GET", "/api/v1/audit/export", cut);
        auto r = hv({"audit", "export", "-o", file().string()});
        EXPECT_EQ(r.status, 1) << chunked;
        EXPECT_EQ(r.out, "") << chunked;
        EXPECT_EQ(r.err, "Error: Incomplete reply from daemon HTTP API at 127.0.0.1:" + std::to_string(stub_.port()) + "\n")
            << chunked;
        EXPECT_EQ(read_file(file()), "previous");
        expect_only_the_file();
    }
}

TEST(HvExportPeer, UnwritableTargetIsTheWriteError) {
    TempDir home("hv-mgmt-home");
    CannedPeer peer(CannedPeer::Kind::Tcp);
    peer.reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    const fs::path target = home.path() / "missing-dir" / "a.json";
    auto r = hv_with(peer.url(), home.path(), {"audit", "export", "-o", target.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to write " + target.string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// A 1 GB export goes to the file through a small buffer: the tool's peak memory stays flat.
TEST(HvExportPeer, AGigabyteExportInFlatMemory) {
    TempDir home("hv-mgmt-home");
    constexpr size_t kPiece = 1 << 16, kPieces = 15259;  // 1,000,013,824 bytes, chunked as the daemon sends it
    const std::string piece = "10000\r\n" + std::string(kPiece, 'a') + "\r\n";
    CannedPeer peer(CannedPeer::Kind::Tcp);
    peer.reply(CannedPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 piece, kPieces, "0\r\n\r\n"});
    const fs::path target = home.path() / "big.json";
    // python3 reports the peak resident size of its child in KiB.
    std::vector<std::string> argv = {python3(), "-c",
                                     "import resource,subprocess,sys\n"
                                     "r=subprocess.run(sys.argv[1:])\n"
                                     "sys.stderr.write('maxrss=%d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                                     "sys.exit(r.returncode)\n",
                                     hv_binary().string(), "--api", peer.url(), "audit", "export", "-o", target.string()};
    auto env = hv_env(home.path());
    env.push_back("HV_API_TOKEN=" + kToken);
    auto r = run_program(argv, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(target), kPiece * kPieces);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("maxrss=([0-9]+)"))) << r.err;
    EXPECT_LT(std::stoul(m[1].str()), 16u * 1024) << "KiB";
}

}  // namespace
}  // namespace hv::test
