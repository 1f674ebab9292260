#pragma once
// HS256 session tokens. The signing key is drawn at start-up and lives only in memory,
// so a restart invalidates every earlier token. The daemon issues these tokens, never checks them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace hv::identity {

inline constexpr std::string_view kJwtIssuer = "halvorin-daemon";
inline constexpr std::string_view kJwtAlgorithm = "HS256";
inline constexpr std::string_view kJwtEncodingFailed = "JWT encoding failed";
inline constexpr int64_t kDefaultSessionTtlSecs = 3600;

// The token's claims; written with the members in declaration order.
struct SessionClaims {
    std::string sub;
    std::string iss;
    int64_t iat = 0;
    int64_t exp = 0;
    std::string actor;
    std::string agent_type;
    std::vector<std::string> scope;

    nlohmann::ordered_json to_json() const;
};

class JwtIssuer {
public:
    // A fresh 32-byte key from the operating system's random source.
    JwtIssuer();
    // A fixed key: only for tests that check signatures.
    explicit JwtIssuer(const std::array<uint8_t, 32>& key) : key_(key) {}

    // The compact JWS token: header.claims.signature, each base64url without padding.
    // Fails with the context "JWT encoding failed".
    Result<std::string> issue(std::string_view session_id, std::string_view actor, std::string_view agent_type,
                              std::vector<std::string> scope, int64_t ttl_secs) const;

private:
    std::array<uint8_t, 32> key_;
};

// What the session-token route needs of a stored session.
struct JwtSession {
    std::string actor;
    std::string agent_type;  // the agent type's display text
    std::vector<std::string> declared_scope;
    std::optional<uint64_t> ttl_secs;
};

// Appends one audit entry: its type name ("access_granted") and payload; an error when the
// audit log did not take it.
using AuditAppend = std::function<Result<void>(std::string_view entry_type, const nlohmann::ordered_json& payload)>;

struct JsonReply {
    unsigned status = 200;
    nlohmann::ordered_json body;
};

// GET /api/v1/sessions/:id/jwt: `session` is the store's lookup of `id` (any state). A token is
// handed out only once the audit log holds an entry for it: an append that fails answers 503
// {"error":"Audit log unavailable: <reason>"}.
JsonReply get_session_jwt(std::string_view id, const std::optional<JwtSession>& session, const JwtIssuer& jwt,
                          const AuditAppend& audit);

}  // namespace hv::identity
