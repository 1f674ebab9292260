// The session-token route over real HTTP: a token for a stored session, 404 for an unknown one.
#include "common/digest.hpp"
#include "fixture.hpp"
#include "identity/jwt.hpp"
#include "session/store.hpp"

using namespace hv;
using namespace hv::api;
using namespace hv::api::testing;

TEST(SessionTokenRoute, IssuesTokenForStoredSessionAndAudits) {
    TempRoot root;
    log::Capture cap(true);
    Server server;
    auto store = session::SessionStore::open_temp();
    ASSERT_TRUE(store) << store.error().to_string();
    auto s = session::Session::make("sess-1", session::AgentType::from_class("claude"), "dev",
                                    {"repo:read"}, 600);
    ASSERT_TRUE((*store)->create(s));
    server.state->sessions = *store;
    server.state->jwt = std::make_shared<identity::JwtIssuer>();
    std::string token = raw_token("api-token");
    test::Headers auth{{"Authorization", "Bearer " + token}};

    auto r = test::http_request(server.port, "GET", "/api/v1/sessions/sess-1/jwt", auth, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
    auto body = json::parse(r->body);
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->contains("token")) << r->body;
    std::string jwt = (*body)["token"].get<std::string>();
    EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
    auto entries = server.audit->recent_entries(10);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().payload.value("session_id", ""), "sess-1");

    auto missing = test::http_request(server.port, "GET", "/api/v1/sessions/nope/jwt", auth, {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_NE(missing->body.find("session not found"), std::string::npos) << missing->body;
}
