#pragma once
// The session made for an agent process seen talking to a language-model API over TLS without
// one. Blocking (session store): call it from the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::session {
class SessionStore;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogAutoSessionFailed = "Failed to auto-create session from SSL LLM traffic";

struct AutoSession {
    std::string id;
    bool created = false;  // a new session was stored (the caller then assigns its baseline policy)
};

// The session of an agent process whose pid belongs to none: "auto-{agent}-{pid}" when that id
// is free or names a live session, otherwise the first of "auto-{agent}-{pid}-2", "-3", ... that
// is (an older, ended session kept the id: the pid was reused). A new one is ACTIVE, has the
// agent class as actor and the pid; the pid is registered with the store either way, so the
// next request finds the session. A failed store write logs WARN and gives none.
std::optional<AutoSession> ensure_agent_session(session::SessionStore& store, std::string_view agent_class,
                                                uint32_t pid);

}  // namespace hv::ssl_sniff
