#pragma once
// The record of one AI-agent session and its JSON form (also its stored form).
//
// Writing: compact, members in declaration order, every member every time (an absent optional
// as null). Reading is strict: members in any order, unknown members skipped, a repeated member,
// a missing required member, a wrong type or an out-of-range number makes the document unreadable.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::session {

using Clock = std::function<time::Timestamp()>;

enum class SessionState : uint8_t { Pending, Active, WaitingApproval, Expired, Terminated };

// PENDING, ACTIVE and WAITING_APPROVAL; EXPIRED and TERMINATED are final.
constexpr bool is_live(SessionState s) { return s < SessionState::Expired; }
// "PENDING", "ACTIVE", ...
std::string_view state_name(SessionState s);

class AgentType {
public:
    enum class Kind : uint8_t { Claude, Chatgpt, Gemini, Deepseek, Cursor, Copilot, Codex, Devin, Driver, Custom };

    AgentType() = default;
    explicit AgentType(Kind k) : kind_(k) {}
    static AgentType custom(std::string name) {
        AgentType a(Kind::Custom);
        a.custom_ = std::move(name);
        return a;
    }
    // The agent recogniser's class name: the seven classes it shares with the named kinds map
    // to them (exact, case-sensitive); every other text becomes a custom kind carrying it.
    static AgentType from_class(std::string_view cls);
    // The JSON name of a named kind ("claude"); nullopt for the names that are not one.
    static std::optional<Kind> named(std::string_view name);

    Kind kind() const { return kind_; }
    bool is_custom() const { return kind_ == Kind::Custom; }
    const std::string& custom_name() const { return custom_; }
    // "claude", or a custom kind's own text.
    std::string display() const;

    bool operator==(const AgentType&) const = default;

private:
    Kind kind_ = Kind::Custom;
    std::string custom_;
};

inline constexpr std::array<std::string_view, 9> kAgentKindNames = {
    "claude", "chatgpt", "gemini", "deepseek", "cursor", "copilot", "codex", "devin", "driver",
};

struct EscalationRequest {
    std::string id;
    std::string session_id;
    std::string tool_name;
    std::string reason;
    time::Timestamp requested_at{};
    std::optional<time::Timestamp> resolved_at;
    std::optional<bool> approved;
    std::optional<std::string> reviewer;
    // Repeats of this request while it was pending, folded into it: how many requests it stands
    // for and when the latest came. Both absent (and left out of the JSON) while it stands for one.
    std::optional<uint64_t> count;
    std::optional<time::Timestamp> last_requested_at;

    bool resolved() const { return approved.has_value(); }
    bool operator==(const EscalationRequest&) const = default;
};

struct JitIdentity {
    std::string id;
    std::string scope;
    time::Timestamp granted_at{};
    time::Timestamp expires_at{};
    bool revoked = false;

    // Not revoked and not yet at its expiry time.
    bool active_at(time::Timestamp now) const { return !revoked && now < expires_at; }
    bool operator==(const JitIdentity&) const = default;
};

struct PrivEscEvent {
    std::string kind;
    std::string process;
    std::string target;
    uint32_t pid = 0;
    bool blocked = false;
    time::Timestamp timestamp{};
    bool operator==(const PrivEscEvent&) const = default;
};

struct Session {
    std::string id;
    AgentType agent_type;
    std::string actor;
    std::vector<std::string> declared_scope;
    SessionState state = SessionState::Pending;
    bool privileged = false;
    std::optional<std::string> privileged_reason;
    std::vector<std::string> policies;
    std::vector<std::string> granted_access;
    std::vector<JitIdentity> jit_identities;
    std::vector<EscalationRequest> escalations;
    time::Timestamp start_time{};
    std::optional<time::Timestamp> end_time;
    std::optional<uint64_t> ttl_secs;
    uint64_t event_count = 0;
    time::Timestamp last_event_at{};
    std::optional<std::string> spiffe_id;
    std::optional<std::string> cert_serial;
    std::optional<time::Timestamp> cert_expires_at;
    std::vector<uint32_t> pids;
    std::vector<PrivEscEvent> priv_esc_events;

    // A new PENDING session; the clock is read twice, for `start_time` and then `last_event_at`.
    static Session make(std::string id, AgentType agent_type, std::string actor, std::vector<std::string> declared_scope,
                        std::optional<uint64_t> ttl_secs, const Clock& clock = {});

    bool live() const { return is_live(state); }
    std::string to_json() const;
    void append_json(std::string& out) const;
    // Strict reading of one stored document.
    static json::ReadResult<Session> from_json(std::string_view bytes);

    bool operator==(const Session&) const = default;
};

// The stored form of a session, and back (nullopt for any document that breaks a reading rule).
std::string encode_session(const Session& s);
// The same, into a buffer made with room for `expected` bytes (the size of the document before).
std::string encode_session(const Session& s, size_t expected);
std::optional<Session> decode_session(std::string_view bytes);

}  // namespace hv::session

namespace hv::json {

template <>
struct Enum<session::SessionState> {
    static constexpr std::array<std::string_view, 5> names = {"PENDING", "ACTIVE", "WAITING_APPROVAL", "EXPIRED",
                                                              "TERMINATED"};
};

// A named kind is its bare name ("claude", or {"claude": null} when read); a custom kind is
// the object {"custom": name}. The bare string "custom" is not a custom kind.
template <>
struct Codec<session::AgentType> {
    static void write(Writer& w, const session::AgentType& a);
    static bool read(Reader& r, session::AgentType& a);
};

template <>
struct Record<session::EscalationRequest> {
    using T = session::EscalationRequest;
    static constexpr std::string_view name = "EscalationRequest";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("session_id", &T::session_id), field("tool_name", &T::tool_name),
                        field("reason", &T::reason), field("requested_at", &T::requested_at),
                        field("resolved_at", &T::resolved_at), field("approved", &T::approved),
                        field("reviewer", &T::reviewer), field("count", &T::count, SkipIfNone),
                        field("last_requested_at", &T::last_requested_at, SkipIfNone));
};

template <>
struct Record<session::JitIdentity> {
    using T = session::JitIdentity;
    static constexpr std::string_view name = "JitIdentity";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("scope", &T::scope), field("granted_at", &T::granted_at),
                        field("expires_at", &T::expires_at), field("revoked", &T::revoked));
};

template <>
struct Record<session::PrivEscEvent> {
    using T = session::PrivEscEvent;
    static constexpr std::string_view name = "PrivEscEvent";
    static constexpr auto fields =
        std::make_tuple(field("kind", &T::kind), field("process", &T::process), field("target", &T::target),
                        field("pid", &T::pid), field("blocked", &T::blocked), field("timestamp", &T::timestamp));
};

template <>
struct Record<session::Session> {
    using T = session::Session;
    static constexpr std::string_view name = "Session";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("agent_type", &T::agent_type), field("actor", &T::actor),
        field("declared_scope", &T::declared_scope), field("state", &T::state), field("privileged", &T::privileged),
        field("privileged_reason", &T::privileged_reason), field("policies", &T::policies),
        field("granted_access", &T::granted_access), field("jit_identities", &T::jit_identities),
        field("escalations", &T::escalations), field("start_time", &T::start_time), field("end_time", &T::end_time),
        field("ttl_secs", &T::ttl_secs), field("event_count", &T::event_count),
        field("last_event_at", &T::last_event_at), field("spiffe_id", &T::spiffe_id),
        field("cert_serial", &T::cert_serial), field("cert_expires_at", &T::cert_expires_at), field("pids", &T::pids),
        field("priv_esc_events", &T::priv_esc_events));
};

}  // namespace hv::json
