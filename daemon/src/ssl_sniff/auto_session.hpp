#pragma once
// The session made for an agent process seen talking to a language-model API over TLS without
// one. Blocking (session store): call it from the blocking pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::session {
class SessionStore;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogAutoSessionFailed = "Failed to auto-create session from SSL LLM traffic";

struct AutoSession {
    std::string id;
    bool created = false;  // a new session was stored (the caller then assigns its baseline policy)
};

// Maps a pid to a session in the store. Start-up hands in the registration that also records the
// process's start time (the one the session routes use); empty: the store's own register_pid.
using PidRegistrar = std::function<Result<void>(session::SessionStore&, std::string_view session_id, uint32_t pid)>;

// The session of an agent process whose pid belongs to none: "auto-{agent}-{pid}" when that id
// is free or names a live session, otherwise the first of "auto-{agent}-{pid}-2", "-3", ... that
// is (an older, ended session kept the id: the pid was reused). A new one is ACTIVE, has the
// agent class as actor and the pid; the pid is registered with the store either way, so the
// next request finds the session. A failed store write logs WARN and gives none (a failed pid
// registration after a successful create still gives the new session).
std::optional<AutoSession> ensure_agent_session(session::SessionStore& store, std::string_view agent_class,
                                                uint32_t pid, const PidRegistrar& register_pid = {});

}  // namespace hv::ssl_sniff
