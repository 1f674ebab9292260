#include "identity/jwt.hpp"

#include <chrono>
#include <limits>

#include "common/digest.hpp"

namespace hv::identity {

namespace {
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kSessionNotFound = "session not found";
constexpr std::string_view kJwtErrorPrefix = "JWT error: ";

Error encoding_failed(const char* cause) {
    static const std::string outer(kJwtEncodingFailed);  // a constant-size temporary trips g++ 12's -Warray-bounds
    Error e(cause);
    e.context(outer);
    return e;
}

nlohmann::ordered_json op_response(bool ok, std::string message) {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["message"] = std::move(message);
    return j;
}
}  // namespace

nlohmann::ordered_json SessionClaims::to_json() const {
    nlohmann::ordered_json j;
    j["sub"] = sub;
    j["iss"] = iss;
    j["iat"] = iat;
    j["exp"] = exp;
    j["actor"] = actor;
    j["agent_type"] = agent_type;
    j["scope"] = scope;
    return j;
}

JwtIssuer::JwtIssuer() { digest::random_bytes(key_.data(), key_.size()); }

Result<std::string> JwtIssuer::issue(std::string_view session_id, std::string_view actor,
                                     std::string_view agent_type, std::vector<std::string> scope,
                                     int64_t ttl_secs) const {
    using namespace std::chrono;
    const int64_t iat = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    int64_t exp = 0;
    if (__builtin_add_overflow(iat, ttl_secs, &exp))
        return fail(encoding_failed("expiry time out of range"));

    SessionClaims claims{std::string(session_id), std::string(kJwtIssuer), iat, exp, std::string(actor),
                         std::string(agent_type), std::move(scope)};
    std::string claims_json;
    try {
        claims_json = claims.to_json().dump();
    } catch (const std::exception& e) {
        return fail(encoding_failed(e.what()));
    }
    std::string token = digest::base64url_encode(kHeaderJson);
    token += '.';
    token += digest::base64url_encode(claims_json);
    auto mac = digest::hmac_sha256(
        std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), token);
    token += '.';
    token += digest::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return token;
}

JsonReply get_session_jwt(std::string_view id, const std::optional<JwtSession>& session, const JwtIssuer& jwt,
                          const AuditAppend& audit) {
    if (!session) return {404, op_response(false, std::string(kSessionNotFound))};
    // A stored lifetime beyond the signed range cannot give a valid expiry; issue() refuses it.
    int64_t ttl = kDefaultSessionTtlSecs;
    if (session->ttl_secs)
        ttl = *session->ttl_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? std::numeric_limits<int64_t>::max()
                  : static_cast<int64_t>(*session->ttl_secs);
    auto token = jwt.issue(id, session->actor, session->agent_type, session->declared_scope, ttl);
    if (!token) return {500, op_response(false, std::string(kJwtErrorPrefix) + token.error().message())};

    if (audit) {
        nlohmann::ordered_json payload;
        payload["event"] = "jwt_issued";
        payload["session_id"] = std::string(id);
        Result<void> appended;
        try {
            appended = audit("access_granted", payload);
        } catch (const std::exception& e) {
            appended = fail(e.what());
        }
        if (!appended) {
            nlohmann::ordered_json refused;
            refused["error"] = "Audit log unavailable: " + appended.error().to_string();
            return {503, std::move(refused)};
        }
    }
    nlohmann::ordered_json body;
    body["session_id"] = std::string(id);
    body["token"] = std::move(*token);
    body["ttl_secs"] = ttl;
    body["algorithm"] = std::string(kJwtAlgorithm);
    return {200, std::move(body)};
}

}  // namespace hv::identity
