// The token routes and the body-reading step over real HTTP.
#include "api/body.hpp"
#include "api/token_routes.hpp"
#include "common/digest.hpp"
#include "fixture.hpp"

using namespace hv;
using namespace hv::api;
using namespace hv::api::testing;
using hv::test::HttpClient;
using hv::test::HttpResponse;

namespace {

class TokenRoutesTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        start();
    }
    HttpResponse post(std::string_view path, const std::string& token, std::string_view body,
                      std::string content_type = "application/json") {
        test::Headers h;
        if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
        if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
        auto r = test::http_request(server_->port, "POST", path, h, body);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? *r : HttpResponse{};
    }
    HttpResponse rotate(const std::string& auth, const std::string& new_token) {
        return post("/api/v1/auth/rotate", auth, R"({"token":")" + new_token + R"("})");
    }
    unsigned status_with(const std::string& token) {
        auto r = test::http_request(server_->port, "GET", "/api/v1/auth/status", bearer(token));
        return r ? r->status : 0;
    }
    std::vector<std::string> audit_actions() {
        std::vector<std::string> out;
        for (const auto& e : server_->audit->recent_entries(100)) {
            EXPECT_EQ(e.entry_type, audit::AuditEntryType::PolicyChange);
            out.push_back(e.payload.dump());
        }
        return out;
    }

};

json::Value parsed(const HttpResponse& r) { return json::Value::parse(r.body); }

TEST_F(TokenRoutesTest, RegisterMeetsTheBootstrapToken) {
    auto r = post("/api/v1/auth/register", "", R"({"token":")" + std::string(40, 'x') + R"("})");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"A bearer token has already been registered — use the rotate endpoint instead"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    r = post("/api/v1/auth/register", "", R"({"token":"short"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(parsed(r)["message"], "Token must be at least 32 characters");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(TokenRoutesTest, RotationReplacesTheFullTokenAndSurvivesARestart) {
    std::string next = digest::random_hex(24);
    auto r = rotate(full_, next);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Bearer token rotated"})");
    EXPECT_TRUE(cap_->contains("API bearer token rotated"));
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{R"({"action":"auth_token_rotated"})"}));

    auto old = test::http_request(server_->port, "GET", "/api/v1/auth/status", bearer(full_));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401u);
    EXPECT_EQ(old->body, "Invalid bearer token");
    EXPECT_EQ(status_with(next), 200u);
    EXPECT_EQ(status_with(ro_), 200u);
    // The raw-token file keeps the token the bootstrap gave it.
    EXPECT_EQ(raw_token("api-token"), full_);

    // A new server over the same directory keeps the rotated token.
    std::string old_full = full_;
    start();
    EXPECT_EQ(full_, old_full);
    EXPECT_EQ(status_with(next), 200u);
    EXPECT_EQ(status_with(old_full), 401u);
}

TEST_F(TokenRoutesTest, RotationRefusals) {
    auto r = rotate(ro_, std::string(40, 'z'));
    EXPECT_EQ(r.status, 403u);
    r = rotate(full_, std::string(31, 'z'));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Token must be at least 32 characters"})");
    r = rotate(full_, full_);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(parsed(r)["message"], "New token must differ from current token");
    EXPECT_TRUE(audit_actions().empty());
    EXPECT_EQ(status_with(full_), 200u);

    // Rotating to the read-only token's value makes that value a full token.
    EXPECT_EQ(rotate(full_, ro_).status, 200u);
    EXPECT_EQ(post("/api/v1/policy", ro_, "{}").status, 422u);  // past the scope check, at the body reader
    EXPECT_EQ(status_with(full_), 401u);

}

// A token that could never pass the token check in an Authorization header is refused at both
// routes, and the current token stays in force.
TEST_F(TokenRoutesTest, TokensThatCannotBePresentedAreRefused) {
    const std::string refusal =
        R"({"ok":false,"message":"Token must contain only printable ASCII characters, spaces and tabs, and must not end with a space or tab"})";
    const std::string base(32, 'a');
    // JSON string bodies of tokens at least 32 bytes long.
    const std::vector<std::string> bad = {
        std::string(11, ' ') + "\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac",
        base + "\\u00e9",
        base + "\\u0000",
        base + "\\u001f",
        base + "\\u007f",
        base + "\\n" + base,
        base + "\\r",
        base + " ",
        base + "\\t",
    };
    for (const auto& t : bad) {
        auto r = rotate(full_, t);
        EXPECT_EQ(r.status, 400u) << t;
        EXPECT_EQ(r.body, refusal) << t;
        r = post("/api/v1/auth/register", "", R"({"token":")" + t + R"("})");
        EXPECT_EQ(r.status, 400u) << t;
        EXPECT_EQ(r.body, refusal) << t;
    }
    EXPECT_TRUE(audit_actions().empty());
    EXPECT_EQ(status_with(full_), 200u);

    // Blanks inside (and a leading one) reach the check as they were registered.
    const std::string spaced = " " + base + " \t" + base + "~!";
    auto r = rotate(full_, " " + base + " \\t" + base + "~!");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(status_with(spaced), 200u);
    EXPECT_EQ(status_with(full_), 401u);
}

TEST_F(TokenRoutesTest, FailedPersistAnswers500AndKeepsTheOldToken) {
    fs::remove(token_store_path());
    fs::create_directories(token_store_path() / "blocker");  // the digest file cannot be replaced
    auto r = rotate(full_, std::string(40, 'n'));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(parsed(r)["ok"], false);
    EXPECT_EQ(parsed(r)["message"], "Failed to persist bearer token — not rotated");
    EXPECT_TRUE(cap_->contains("Failed to persist rotated token to disk"));
    EXPECT_EQ(status_with(full_), 200u);
    EXPECT_EQ(status_with(std::string(40, 'n')), 401u);
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(TokenRoutesTest, BodyReadingRefusals) {
    // Content type first: 415, body not read.
    auto r = post("/api/v1/auth/rotate", full_, R"({"token":"x"})", "text/plain");
    EXPECT_EQ(r.status, 415u);
    EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(post("/api/v1/auth/rotate", full_, "{}", "").status, 415u);
    EXPECT_EQ(post("/api/v1/auth/rotate", full_, "{}", "application/json; charset=utf-8").status, 422u);
    EXPECT_EQ(post("/api/v1/auth/rotate", full_, "{}", "application/vnd.x+json").status, 422u);

    r = post("/api/v1/auth/rotate", full_, "");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, std::string("Failed to parse the request body as JSON: ") + "EOF while parsing a value at line 1 column 0");
    r = post("/api/v1/auth/rotate", full_, "{\"token\":\n  tru}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, std::string("Failed to parse the request body as JSON: ") + "token: expected ident at line 2 column 6");
    r = post("/api/v1/auth/rotate", full_, R"({"token":5})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body,
              std::string("Failed to deserialize the JSON body into the target type: ") + "token: invalid type: integer `5`, expected a string at line 1 column 10");
    r = post("/api/v1/auth/register", "", R"({"other":1})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, std::string("Failed to deserialize the JSON body into the target type: ") + "missing field `token` at line 1 column 11");

    // Without a token the check answers before the body is looked at.
    EXPECT_EQ(post("/api/v1/auth/rotate", "", "not json", "text/plain").status, 401u);
    EXPECT_EQ(status_with(full_), 200u);
}

TEST_F(TokenRoutesTest, BodyLimit) {
    std::string big(kMaxBodyBytes + 1, ' ');
    auto r = post("/api/v1/auth/rotate", full_, big);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_FALSE(r.keep_alive);

    // Exactly the limit is read (and then fails as JSON).
    std::string exact = R"({"token":")" + std::string(kMaxBodyBytes - 12, 'a') + R"("})";
    ASSERT_EQ(exact.size(), kMaxBodyBytes);
    r = post("/api/v1/auth/rotate", full_, exact);
    EXPECT_EQ(r.status, 200u);

    // A chunked body over the limit.
    HttpClient c(server_->port);
    std::string chunk(1 << 20, 'b');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::string req = "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += size + chunk + "\r\n";
    req += "0\r\n\r\n";
    auto cr = c.raw(req);
    ASSERT_TRUE(cr) << cr.error().to_string();
    EXPECT_EQ(cr->status, 413u);
}

TEST_F(TokenRoutesTest, ExpectContinueIsAnswered) {
    HttpClient c(server_->port);
    std::string body = R"({"token":"short"})";
    std::string head = "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    auto interim = c.raw(head);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    auto r = c.raw(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(r->keep_alive);
}

}  // namespace
