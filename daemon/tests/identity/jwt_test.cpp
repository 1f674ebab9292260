#include "identity/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "common/digest.hpp"

using namespace hv;
using namespace hv::identity;

namespace {

const std::array<uint8_t, 32> kKey = {1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t n = s.find(sep, pos);
        out.push_back(s.substr(pos, n - pos));
        if (n == std::string::npos) break;
        pos = n + 1;
    }
    return out;
}

std::string b64url_decode(const std::string& s) {
    std::string out;
    EXPECT_TRUE(digest::base64_decode(s, out)) << s;
    return out;
}

bool signed_with(const std::string& token, const std::array<uint8_t, 32>& key) {
    auto parts = split(token, '.');
    if (parts.size() != 3) return false;
    auto mac = digest::hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                   parts[0] + "." + parts[1]);
    return digest::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())) ==
           parts[2];
}

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(Jwt, TokenFormClaimsOrderAndSignature) {
    JwtIssuer jwt(kKey);
    const int64_t before = now_s();
    auto token = jwt.issue("sess-1", "alice", "claude", {"/work", "/tmp/x"}, 600);
    const int64_t after = now_s();
    ASSERT_TRUE(token) << token.error().to_string();
    auto parts = split(*token, '.');
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& p : parts) EXPECT_EQ(p.find_first_of("=+/"), std::string::npos) << p;
    EXPECT_EQ(b64url_decode(parts[0]), R"({"typ":"JWT","alg":"HS256"})");

    const std::string claims = b64url_decode(parts[1]);
    auto j = nlohmann::ordered_json::parse(claims);
    const int64_t iat = j.at("iat").get<int64_t>();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    EXPECT_EQ(claims, R"({"sub":"sess-1","iss":"halvorin-daemon","iat":)" + std::to_string(iat) +
                          R"(,"exp":)" + std::to_string(iat + 600) +
                          R"(,"actor":"alice","agent_type":"claude","scope":["/work","/tmp/x"]})");

    EXPECT_TRUE(signed_with(*token, kKey));
    auto other = kKey;
    other[0] ^= 1;
    EXPECT_FALSE(signed_with(*token, other));
}

TEST(Jwt, EachIssuerHasItsOwnKey) {
    // A restarted daemon makes a new issuer: the same claims get another signature.
    JwtIssuer a, b;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto ta = a.issue("s", "actor", "codex", {}, 60);
        auto tb = b.issue("s", "actor", "codex", {}, 60);
        ASSERT_TRUE(ta && tb);
        auto pa = split(*ta, '.'), pb = split(*tb, '.');
        if (pa[1] != pb[1]) continue;  // the second ticked between the two calls
        EXPECT_NE(pa[2], pb[2]);
        return;
    }
    FAIL() << "clock kept ticking";
}

TEST(Jwt, ExpiryOutsideTheSignedRangeFails) {
    JwtIssuer jwt(kKey);
    auto r = jwt.issue("s", "a", "claude", {}, std::numeric_limits<int64_t>::max());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JWT encoding failed");
}

TEST(Jwt, InvalidUtf8IsAnEncodingFailure) {
    JwtIssuer jwt(kKey);
    auto r = jwt.issue("s", "\xff\xfe", "claude", {}, 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JWT encoding failed");
}

TEST(JwtRoute, Replies) {
    JwtIssuer jwt(kKey);
    struct Audit {
        std::string type;
        std::string payload;
    };
    struct Case {
        const char* name;
        std::optional<JwtSession> session;
        unsigned status;
        int64_t ttl;             // expected exp - iat and reply ttl_secs
        std::string scope_json;  // expected "scope" in the claims
        std::string agent_type;
    } cases[] = {
        {"ttl unset", JwtSession{"alice", "claude", {"/a"}, std::nullopt}, 200, 3600, R"(["/a"])", "claude"},
        {"ttl 600", JwtSession{"bob", "codex", {"/a", "/b"}, 600}, 200, 600, R"(["/a","/b"])", "codex"},
        {"empty scope", JwtSession{"carol", "gemini", {}, 60}, 200, 60, "[]", "gemini"},
        {"custom agent", JwtSession{"dave", "my-agent", {}, std::nullopt}, 200, 3600, "[]", "my-agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Audit> audits;
        auto reply = get_session_jwt("sess-9", c.session, jwt,
                                     [&](std::string_view t, const nlohmann::ordered_json& p) -> Result<void> {
                                         audits.push_back({std::string(t), p.dump()});
                                         return {};
                                     });
        ASSERT_EQ(reply.status, c.status);
        std::vector<std::string> keys;
        for (auto it = reply.body.begin(); it != reply.body.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "token", "ttl_secs", "algorithm"}));
        EXPECT_EQ(reply.body["session_id"], "sess-9");
        EXPECT_EQ(reply.body["ttl_secs"], c.ttl);
        EXPECT_EQ(reply.body["algorithm"], "HS256");
        const std::string token = reply.body["token"];
        EXPECT_TRUE(signed_with(token, kKey));
        auto claims = nlohmann::ordered_json::parse(b64url_decode(split(token, '.')[1]));
        EXPECT_EQ(claims["sub"], "sess-9");
        EXPECT_EQ(claims["actor"], c.session->actor);
        EXPECT_EQ(claims["agent_type"], c.agent_type);
        EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), c.ttl);
        EXPECT_EQ(claims["scope"].dump(), c.scope_json);
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_EQ(audits[0].type, "access_granted");
        EXPECT_EQ(audits[0].payload, R"({"event":"jwt_issued","session_id":"sess-9"})");
    }
}

TEST(JwtRoute, FailuresAddNoAuditEntry) {
    JwtIssuer jwt(kKey);
    int audits = 0;
    AuditAppend hook = [&](std::string_view, const nlohmann::ordered_json&) -> Result<void> {
        ++audits;
        return {};
    };

    auto missing = get_session_jwt("nope", std::nullopt, jwt, hook);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body.dump(), R"({"ok":false,"message":"session not found"})");

    // A stored lifetime no expiry time can hold is a signing failure, not a token.
    JwtSession huge{"alice", "claude", {}, std::numeric_limits<uint64_t>::max()};
    auto failed = get_session_jwt("s", huge, jwt, hook);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body.dump(), R"({"ok":false,"message":"JWT error: JWT encoding failed"})");
    EXPECT_EQ(audits, 0);
}

// A token is handed out only once the audit log took its entry.
TEST(JwtRoute, AuditFailureRefusesTheToken) {
    JwtIssuer jwt(kKey);
    const AuditAppend hooks[] = {
        [](std::string_view, const nlohmann::ordered_json&) -> Result<void> { return fail("database or disk is full"); },
        [](std::string_view, const nlohmann::ordered_json&) -> Result<void> {
            throw std::runtime_error("database or disk is full");
        },
    };
    for (const auto& hook : hooks) {
        auto reply = get_session_jwt("s", JwtSession{"a", "claude", {}, std::nullopt}, jwt, hook);
        EXPECT_EQ(reply.status, 503u);
        EXPECT_EQ(reply.body.dump(), R"({"error":"Audit log unavailable: database or disk is full"})");
    }
    // No hook at all (no audit log wired) issues the token.
    EXPECT_EQ(get_session_jwt("s", JwtSession{"a", "claude", {}, std::nullopt}, jwt, nullptr).status, 200u);
}
