// The registry as the page sees it, through the headless bridge host.
#include <gtest/gtest.h>

#include <set>

#include "bridge_client.hpp"
#include "common/json.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace {

using hv::app::test::BridgeClient;
using hv::json::Value;

Value answer_of(BridgeClient& host) {
    auto line = host.next();
    if (!line) return Value("<no answer>");
    auto v = hv::json::parse(*line);
    return v ? *v : Value("<bad line> " + *line);
}

struct Case {
    const char* request;
    const char* err;  // nullptr: the call passes validation (and reaches its body)
};

TEST(BridgeHost, ValidationTexts) {
    const Case cases[] = {
        {R"({"cmd":"Get_Status"})", "Command Get_Status not found"},
        {R"({"cmd":"get_status "})", "Command get_status  not found"},
        {R"({"cmd":"apply_action","args":{"kind":"x"}})",
         "invalid args `target` for command `apply_action`: command apply_action missing required key target"},
        {R"({"cmd":"apply_action","args":{}})",
         "invalid args `kind` for command `apply_action`: command apply_action missing required key kind"},
        {R"({"cmd":"apply_action","args":{"target":5}})",
         "invalid args `kind` for command `apply_action`: command apply_action missing required key kind"},
        {R"({"cmd":"apply_action","args":{"kind":5}})",
         "invalid args `kind` for command `apply_action`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"revoke_device","args":{"id":5}})",
         "invalid args `id` for command `revoke_device`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"revoke_device","args":5})",
         "invalid args `id` for command `revoke_device`: command revoke_device missing required key id"},
        {R"({"cmd":"revoke_device","args":{"id":null}})",
         "invalid args `id` for command `revoke_device`: invalid type: unit value, expected a string"},
        {R"({"cmd":"scan_content","args":{"content":["a"]}})",
         "invalid args `content` for command `scan_content`: invalid type: sequence, expected a string"},
        {R"({"cmd":"engineer_chat","args":{"message":{"a":1}}})",
         "invalid args `message` for command `engineer_chat`: invalid type: map, expected a string"},
        {R"({"cmd":"open_login_url","args":{"url":true}})",
         "invalid args `url` for command `open_login_url`: invalid type: boolean `true`, expected a string"},
        {R"({"cmd":"get_events","args":{"limit":-1}})",
         "invalid args `limit` for command `get_events`: invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"get_events","args":{"limit":4294967296}})",
         "invalid args `limit` for command `get_events`: invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"get_events","args":{"limit":1.5}})",
         "invalid args `limit` for command `get_events`: invalid type: floating point `1.5`, expected u32"},
        {R"({"cmd":"get_events","args":{"limit":"5"}})",
         "invalid args `limit` for command `get_events`: invalid type: string \"5\", expected u32"},
        {R"({"cmd":"get_events","args":{"limit":-1,"kind":5}})",
         "invalid args `limit` for command `get_events`: invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"get_events","args":{"limit":3,"kind":5}})",
         "invalid args `kind` for command `get_events`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"sleep","args":{"ms":"x"}})",
         "invalid args `ms` for command `sleep`: invalid type: string \"x\", expected u32"},
        {R"({"cmd":"get_events","args":{"limit":null,"kind":null}})", nullptr},
        {R"({"cmd":"get_events","args":{}})", nullptr},
        {R"({"cmd":"get_events"})", nullptr},
        {R"({"cmd":"get_events","args":{"limit":4294967295,"kind":"x"}})", nullptr},
        {R"({"cmd":"daemon_api","args":{"method":"GET","path":"/x","body":null}})", nullptr},
        {R"({"cmd":"save_auth","args":{"data":null}})", nullptr},
        {R"({"cmd":"update_dlp","args":{"payload":[1,{"a":null}]}})", nullptr},
        {R"({"cmd":"revoke_device","args":{"id":"d1","other":5}})", nullptr},
    };
    // Bodies that reach for the daemon find none: a free port and an empty runtime directory.
    hv::test::TempDir runtime("hv-bridge-rt");
    const hv::test::ReservedPort no_daemon;
    hv::test::EnvGuard port("HALVORIN_DAEMON_API_PORT", std::to_string(no_daemon.port()));
    hv::test::EnvGuard xdg("XDG_RUNTIME_DIR", runtime.path().string());
    // The login and device commands keep their files here, not in the user's own directory.
    hv::test::TempDir config("hv-bridge-config");
    hv::test::EnvGuard xdg_config("XDG_CONFIG_HOME", config.path().string());
    BridgeClient host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        host.send(c.request);
        Value a = answer_of(host);
        ASSERT_TRUE(a.is_object()) << a.dump();
        EXPECT_TRUE(a["id"].is_null());
        if (c.err) {
            ASSERT_TRUE(a.contains("err")) << a.dump();
            EXPECT_EQ(a["err"].get<std::string>(), c.err);
        } else if (a.contains("err")) {
            EXPECT_EQ(a["err"].get<std::string>().find("invalid args"), std::string::npos) << a.dump();
        }
    }
}

TEST(BridgeHost, IdsComeBackAndTestCommandsAnswer) {
    BridgeClient host;
    host.send(R"({"id":7,"cmd":"echo","args":{"value":{"b":[1,2.5,"x"],"a":null}}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"id":7,"ok":{"b":[1,2.5,"x"],"a":null}})");
    host.send(R"({"id":"s","cmd":"fail","args":{"message":"boom"}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"id":"s","err":"boom"})");
    host.send(R"({"id":[1],"cmd":"echo","args":{"value":null}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"id":[1],"ok":null})");
    host.send(R"({"id":1,"cmd":"emit","args":{"event":"security-event","payload":{"n":1}}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"event":"security-event","payload":{"n":1}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"id":1,"ok":null})");
}

TEST(BridgeHost, AnswersInFinishingOrder) {
    BridgeClient host;
    host.send(R"({"id":"slow","cmd":"sleep","args":{"ms":300}})");
    host.send(R"({"id":"fast","cmd":"echo","args":{"value":1}})");
    EXPECT_EQ(answer_of(host)["id"], "fast");
    EXPECT_EQ(answer_of(host)["id"], "slow");
}

TEST(BridgeHost, BadRequestsAreRejectedAndTheHostGoesOn) {
    BridgeClient host;
    const char* lines[] = {"5", "[1,2]", "\"x\"", "{", R"({"id":3})", R"({"id":4,"cmd":5})", "nul"};
    for (const char* l : lines) {
        SCOPED_TRACE(l);
        host.send(l);
        Value a = answer_of(host);
        ASSERT_TRUE(a.is_object()) << a.dump();
        EXPECT_EQ(a["err"].get<std::string>().rfind("invalid request: ", 0), 0u) << a.dump();
    }
    host.send(R"({"id":9,"cmd":"echo","args":{"value":true}})");
    EXPECT_EQ(answer_of(host).dump(), R"({"id":9,"ok":true})");
}

TEST(BridgeHost, LargeValuesAndNames) {
    BridgeClient host;
    std::string big(10 * 1024 * 1024, 'a');
    host.send(R"({"id":1,"cmd":"echo","args":{"value":")" + big + R"("}})");
    Value a = answer_of(host);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["ok"].get<std::string>().size(), big.size());
    std::string name(1024 * 1024, 'n');
    host.send(R"({"id":2,"cmd":")" + name + R"("})");
    a = answer_of(host);
    EXPECT_EQ(a["err"].get<std::string>(), "Command " + name + " not found");
    host.send(R"({"id":3,"cmd":"apply_action","args":{"kind":")" + big + R"(","target":"x"}})");
    EXPECT_EQ(answer_of(host)["err"].get<std::string>(), "unknown action: " + big);
}

TEST(BridgeHost, TenThousandCallsInFlight) {
    BridgeClient host;
    constexpr int kCalls = 10000;
    std::string batch;
    for (int i = 0; i < kCalls; ++i)
        batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"echo","args":{"value":)" + std::to_string(i) + "}}\n";
    batch.pop_back();
    host.send(batch);
    host.close_input();
    std::set<int> seen;
    for (int i = 0; i < kCalls; ++i) {
        Value a = answer_of(host);
        ASSERT_TRUE(a.is_object()) << a.dump();
        ASSERT_EQ(a["id"], a["ok"]);
        seen.insert(a["id"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
    auto st = host.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

}  // namespace
