#include "pipeline/attribution.hpp"

#include <algorithm>

#include "analyzer/observer.hpp"
#include "common/agent_detect.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"
#include "containment/containment.hpp"
#include "pipeline/proc_meta.hpp"
#include "policy/network.hpp"
#include "session/pid_starts.hpp"
#include "session/store.hpp"

namespace hv::pipeline {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// /proc/<pid>/exe, else that of the thread-group leader named by the "Tgid:" line.
std::optional<std::string> resolve_executable(uint32_t pid) {
    if (auto exe = procfs::read_link(procfs::proc_path(pid, "exe"))) return exe;
    auto status = procfs::read_file(procfs::proc_path(pid, "status"), 64 * 1024);
    if (!status) return std::nullopt;
    std::string_view rest = *status;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.starts_with("Tgid:")) continue;
        // The second white-space-separated word of the line.
        line.remove_prefix(5);
        const auto b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos) return std::nullopt;
        line = line.substr(b);
        auto tgid = parse_u32(line.substr(0, line.find_first_of(" \t\r")));
        if (!tgid) return std::nullopt;
        return procfs::read_link(procfs::proc_path(*tgid, "exe"));
    }
    return std::nullopt;
}

void register_with(session::SessionStore& sessions, std::string_view id, uint32_t pid) {
    // The stored list follows with the group commit, whose failures the store logs. The start time
    // is the one read for the event a moment ago (cached): a process gone by then costs no read more.
    session::register_session_pid_grouped(sessions, id, pid, proc_meta(pid).start_time);
}

std::optional<std::string> session_by_name(session::SessionStore& sessions, const SecurityEvent& event) {
    auto id = sessions.live_session_by_actor(event.process);
    if (id) register_with(sessions, *id, event.pid);
    return id;
}

async::Task<Attribution> create_agent_session(const AttributionDeps& deps, const SecurityEvent& event,
                                              const session::AgentType& type) {
    const std::string type_text = type.display();
    const std::string id =
        "auto-" + auto_session_name(event.process, type_text) + "-" + std::to_string(event.pid);
    auto s = session::Session::make(id, type, event.process, {}, std::nullopt);
    s.pids = {event.pid};
    s.state = session::SessionState::Active;
    auto stored = deps.sessions->create_if_absent(std::move(s));
    // A failed write is logged by the store; the event still belongs to the session it names.
    session::CreateOutcome outcome = stored ? std::move(*stored) : session::CreateOutcome{id, true};
    register_with(*deps.sessions, outcome.id, event.pid);
    if (!outcome.created) co_return Attribution{outcome.id, false};

    if (deps.observer) deps.observer->assign_policy(outcome.id, type_text, {});
    if (deps.network) deps.network->register_agent(event.pid);
    if (deps.containment_enabled && deps.containment) {
        auto contained = co_await deps.containment->contain_session(outcome.id, event.pid, type_text);
        if (!contained)
            log::warn(kAutoContainmentFailed,
                      {{"session_id", outcome.id}, {"pid", event.pid}, {"err", contained.error()}});
    }
    log::info(kAutoCreated, {{"session_id", outcome.id}, {"process", event.process}, {"pid", event.pid}});
    co_return Attribution{outcome.id, true};
}

Attribution assign_stray(const AttributionDeps& deps, const SecurityEvent& event, const std::string& id) {
    register_with(*deps.sessions, id, event.pid);
    if (deps.network) {
        deps.network->register_agent(event.pid);
        deps.network->register_fork(event.pid, event.ppid.value_or(0));
    }
    log::warn(kAssignedChild, {{"session", id}, {"process", event.process}, {"pid", event.pid}});
    return Attribution{id, false};
}

}  // namespace

std::optional<session::AgentType> detect_agent_type(std::string_view name) {
    if (!agent_detect::is_ai_agent(name)) return std::nullopt;
    const std::string_view cls = agent_detect::classify_agent(name);
    if (cls == agent_detect::kCustom) return std::nullopt;
    return session::AgentType::from_class(cls);
}

std::string auto_session_name(std::string_view process, std::string_view type_text) {
    std::string name;
    name.reserve(process.size());
    for (unsigned char c : process) {
        if (c >= 0x80 && c < 0xC0) continue;  // inside a multi-byte character: it is one '_'
        name.push_back(ascii_alnum(static_cast<char>(c)) || c == '-' ? static_cast<char>(c) : '_');
    }
    const auto b = name.find_first_not_of('_');
    if (b == std::string::npos) {
        name.clear();
    } else {
        name = name.substr(b, name.find_last_not_of('_') - b + 1);
    }
    if (name.size() > kAutoNameMax) name.resize(kAutoNameMax);
    if (!name.empty()) return name;
    std::string fallback;
    for (unsigned char c : type_text) {
        if (c >= 0x80 && c < 0xC0) continue;
        fallback.push_back(ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '_');
    }
    return fallback;
}

Recognition recognise_agent(const SecurityEvent& event) {
    Recognition r;
    if (agent_detect::is_ai_agent(event.process)) {
        r.is_agent = true;
        return r;
    }
    if (event.kind != EventKind::NetworkConnect) return r;
    const bool to_llm = policy::is_llm_api_destination(event.target);
    if (!to_llm && !(event.target.ends_with(":443") && agent_detect::is_agent_by_binary(event.pid))) return r;
    r.is_agent = true;
    log::info(kAutoDetected, {{"pid", event.pid}, {"process", event.process}, {"target", event.target}});
    auto exe = resolve_executable(event.pid);
    if (!exe) return r;
    r.agent_binary = utf8::sanitize(*exe);
    log::info(kResolvedAgentBinary, {{"pid", event.pid}, {"binary", *r.agent_binary}});
    return r;
}

std::optional<std::string> session_by_ancestry(session::SessionStore& sessions, uint32_t pid) {
    auto p = parent_pid_of(pid);
    if (!p) return std::nullopt;
    for (int level = 0; level < kAncestryDepth && *p >= 2; ++level) {
        if (auto id = sessions.live_session_of_pid(*p)) {
            register_with(sessions, *id, pid);
            return id;
        }
        p = parent_pid_of(*p);
        if (!p) return std::nullopt;
    }
    return std::nullopt;
}

async::Task<Attribution> attribute_event(const AttributionDeps& deps, const SecurityEvent& event) {
    auto& sessions = *deps.sessions;
    if (auto id = sessions.live_session_of_pid(event.pid)) co_return Attribution{std::move(*id), false};
    if (auto id = session_by_name(sessions, event)) co_return Attribution{std::move(id), false};
    if (auto id = session_by_ancestry(sessions, event.pid)) co_return Attribution{std::move(id), false};
    if (auto type = detect_agent_type(event.process)) co_return co_await create_agent_session(deps, event, *type);
    if (event.ppid) {
        if (auto parent = sessions.live_session_of_pid(*event.ppid)) co_return assign_stray(deps, event, *parent);
    }
    if (auto only = sessions.only_live_session()) co_return assign_stray(deps, event, *only);
    co_return Attribution{};
}

}  // namespace hv::pipeline
