#include "ssl_sniff/auto_session.hpp"

#include "common/log.hpp"
#include "session/store.hpp"

namespace hv::ssl_sniff {

namespace {

// Far more than a pid is ever reused within the store's lifetime; bounds the search.
constexpr unsigned kMaxAutoSessionSuffix = 1000;

}  // namespace

std::optional<AutoSession> ensure_agent_session(session::SessionStore& store, std::string_view agent_class,
                                                uint32_t pid, const PidRegistrar& register_pid) {
    const std::string base = "auto-" + std::string(agent_class) + "-" + std::to_string(pid);
    std::string id = base;
    bool exists_live = false;
    for (unsigned n = 2;; ++n) {
        const auto held = store.get(id);
        if (!held) break;
        if (held->live()) {
            exists_live = true;
            break;
        }
        if (n > kMaxAutoSessionSuffix) {
            log::warn(kLogAutoSessionFailed,
                      {{"session_id", base}, {"pid", pid}, {"err", "no free session id"}});
            return std::nullopt;
        }
        id = base + "-" + std::to_string(n);
    }

    bool created = false;
    if (!exists_live) {
        auto s = session::Session::make(id, session::AgentType::from_class(agent_class), std::string(agent_class),
                                        {}, std::nullopt);
        s.state = session::SessionState::Active;
        s.pids.push_back(pid);
        if (auto r = store.create(std::move(s)); !r) {
            log::warn(kLogAutoSessionFailed, {{"session_id", id}, {"pid", pid}, {"err", r.error()}});
            return std::nullopt;
        }
        created = true;
    }
    auto r = register_pid ? register_pid(store, id, pid) : store.register_pid(id, pid);
    if (!r) {
        log::warn(kLogAutoSessionFailed, {{"session_id", id}, {"pid", pid}, {"err", r.error()}});
        // A session stored a moment ago still exists and gets its policy.
        if (!created) return std::nullopt;
    }
    return AutoSession{std::move(id), created};
}

}  // namespace hv::ssl_sniff
