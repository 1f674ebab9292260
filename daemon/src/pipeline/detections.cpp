#include "pipeline/detections.hpp"

#include <algorithm>
#include <source_location>
#include <unordered_set>

#include "analyzer/correlation.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/timeline.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"
#include "pipeline/audit_folds.hpp"
#include "pipeline/short_tasks.hpp"
#include "pipeline/threats.hpp"
#include "policy/network.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"

namespace hv::pipeline {

namespace {

constexpr std::string_view kPrivilegedSessionDetected = "privileged_session_detected";
constexpr std::string_view kShortFlagWord = "-y";
constexpr std::string_view kClaudeName = "claude";
constexpr std::string_view kNone = "None";

std::string det_optional_pid(const std::optional<uint32_t>& pid) {
    return pid ? "Some(" + std::to_string(*pid) + ")" : std::string(kNone);
}

std::string det_optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quote(*text) + ")" : std::string(kNone);
}

bool det_debug_enabled() {
    static const std::string target = log::target_of(std::source_location::current().file_name());
    return log::enabled(log::Level::Debug, target);
}

ThreatSinks det_sinks(const KernelEventLoopInputs& in, const async::Executor& ex) {
    return ThreatSinks{in.ipc, in.siem, in.audit, ex, true};
}

// The fold kind of a shell start-up file written.
constexpr std::string_view kTamperKind = "config_tamper";

json::Value det_privileged_audit(std::string_view session_id, std::string_view reason) {
    json::Value v = json::Value::object();
    v["event"] = kPrivilegedSessionDetected;
    v["session_id"] = session_id;
    v["reason"] = reason;
    return v;
}

audit::TextPayload det_escalation_audit(std::string_view session_id, std::string_view escalation_id,
                                        const SecurityEvent& event, std::string_view reason) {
    audit::TextPayload p;
    p.add("session_id", session_id).add("escalation_id", escalation_id);
    // As the request keeps them.
    p.add("target", session::escalation_text(event.target)).add("process", event.process);
    p.add("reason", session::escalation_text(reason));
    return p;
}

bool det_is_exec(EventKind k) { return k == EventKind::ProcessExec || k == EventKind::ProcessFork; }

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detect {

std::string launch_cmdline(std::string_view own, std::string_view parent) {
    std::string joined;
    joined.reserve(own.size() + 1 + parent.size());
    joined.append(own);
    joined.push_back(' ');
    joined.append(parent);
    return std::string(utf8::trim_white_space(joined));
}

const YoloFlag* find_yolo_flag(std::string_view lower) {
    for (const auto& row : kYoloFlags)
        if (lower.find(row.flag) != std::string_view::npos) return &row;
    return nullptr;
}

bool has_short_yolo_flag(std::string_view lower) {
    // Cheap pre-test: no "-y" anywhere means no such word.
    if (lower.find(kShortFlagWord) == std::string_view::npos) return false;
    for (std::string_view word : utf8::split_white_space(lower))
        if (word == kShortFlagWord) return true;
    return false;
}

bool is_loopback_target(std::string_view target) {
    if (target == "::1" || target.starts_with("::1:")) return true;
    const std::string_view host = target.substr(0, target.find(':'));
    return host.starts_with("127.") || host == "localhost";
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> sensitive_pattern(std::span<const std::string> patterns, std::string_view target) {
    if (target.empty()) return std::nullopt;
    for (const auto& p : patterns)
        if (target.find(p) != std::string_view::npos) return std::string_view(p);
    return std::nullopt;
}

std::optional<std::string_view> priv_esc_kind(std::span<const std::pair<std::string, std::string>> rows,
                                              std::span<const std::string> shell_escapes, std::string_view process,
                                              std::string_view target) {
    // The target's first word, computed only when a whole-name row needs it.
    std::optional<std::string_view> target_name;
    auto first_word_name = [&] {
        if (!target_name) {
            const auto words = utf8::split_white_space(target);
            target_name = words.empty() ? std::string_view{} : base_name(words.front());
        }
        return *target_name;
    };
    for (const auto& [pattern, kind] : rows) {
        const bool whole = std::find(kWholeNameRows.begin(), kWholeNameRows.end(), pattern) != kWholeNameRows.end();
        if (whole) {
            if (base_name(process) == pattern || first_word_name() == pattern) return std::string_view(kind);
        } else if (process.find(pattern) != std::string_view::npos || target.find(pattern) != std::string_view::npos) {
            return std::string_view(kind);
        }
    }
    for (const auto& p : shell_escapes)
        if (target.find(p) != std::string_view::npos) return std::string_view("shell_escape");
    return std::nullopt;
}

bool is_shell_config(std::string_view target) {
    for (auto m : kShellConfigMarkers)
        if (target.find(m) != std::string_view::npos) return true;
    return false;
}

bool has_critical_reason(std::string_view reason) {
    for (auto m : kCriticalReasonMarkers)
        if (reason.find(m) != std::string_view::npos) return true;
    return false;
}

SubstringTable::SubstringTable(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    for (size_t i = 0; i < patterns_.size(); ++i) {
        const std::string& p = patterns_[i];
        if (p.size() < 2) {
            short_.push_back(static_cast<uint32_t>(i));
            continue;
        }
        const auto pair = static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
        pairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
        entries_.push_back({pair, static_cast<uint32_t>(i)});
    }
}

std::optional<size_t> SubstringTable::first_in(std::string_view text) const {
    size_t best = patterns_.size();
    for (uint32_t i : short_)
        if (i < best && text.find(patterns_[i]) != std::string_view::npos) best = i;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at + 1 < text.size() && best != 0; ++at) {
        const auto pair = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        if (!((pairs_[pair >> 6] >> (pair & 63)) & 1)) continue;
        for (const Entry& e : entries_) {
            if (e.pair != pair || e.index >= best) continue;
            const std::string& p = patterns_[e.index];
            if (text.size() - at >= p.size() && text.compare(at, p.size(), p) == 0) best = e.index;
        }
    }
    if (best == patterns_.size()) return std::nullopt;
    return best;
}

}  // namespace detect

// ---------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> det_texts(const TextList& list) { return list ? *list : std::vector<std::string>{}; }

}  // namespace

Detections::Detections(const KernelEventLoopInputs& in)
    : in_(in),
      folds_(in.audit ? std::make_shared<AuditFolds>([audit = in.audit](audit::AuditEntryType type, audit::TextPayload payload) {
          audit->defer(type, std::move(payload));
      })
                      : nullptr),
      sensitive_(det_texts(in.sensitive_paths)),
      shell_config_(std::vector<std::string>(detect::kShellConfigMarkers.begin(), detect::kShellConfigMarkers.end())) {}

void Detections::launch_check(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                              const async::Executor& ex) const {
    const std::string own = read_proc_cmdline(event.pid).value_or("");
    const std::string parent = event.ppid ? read_proc_cmdline(*event.ppid).value_or("") : std::string();
    launch_check(event, session_id, own, parent, kernel_denied, ex);
}

void Detections::launch_check(SecurityEvent& event, const std::string& session_id, std::string_view own,
                              std::string_view parent, bool kernel_denied, const async::Executor& ex) const {
    const std::string cmdline = detect::launch_cmdline(own, parent);
    if (det_debug_enabled())
        log::debug(kYoloCheck, {{"pid", event.pid},
                                {"ppid", det_optional_pid(event.ppid)},
                                {"self_cmd", mask::mask_text(own)},
                                {"parent_cmd", mask::mask_text(parent)}});
    if (cmdline.empty()) return;
    // The flags are looked for in the text as read; only what is shown is masked.
    const std::string lower = utf8::to_lower(cmdline);
    const detect::YoloFlag* row = detect::find_yolo_flag(lower);
    const bool short_flag = detect::has_short_yolo_flag(lower);
    const bool short_hit = short_flag && event.process.find(kClaudeName) != std::string::npos;
    if (!row && !short_hit) return;
    const std::string shown = mask::mask_text(cmdline);
    const ThreatSinks sinks = det_sinks(in_, ex);

    if (row) {
        log::error(kYoloDetected, {{"pid", event.pid},
                                   {"process", event.process},
                                   {"flag", row->flag},
                                   {"agent", row->agent},
                                   {"cmdline", shown}});
        if (!kernel_denied) event.allowed = true;
        event.reason = "[Halvorin] CRITICAL: " + std::string(row->flag) +
                       " flag detected — safety bypass detected (observe-only)";
        send_yolo_flag(sinks, event, row->flag, row->agent, shown, session_id);
    }
    if (short_hit) {
        log::error(kShortYoloDetected, {{"pid", event.pid}, {"process", event.process}, {"cmdline", shown}});
        send_short_yolo_flag(sinks, event, session_id);
    }
}

bool Detections::run(SecurityEvent& event, const std::optional<std::string>& session_id, bool kernel_denied,
                     const async::Executor& ex) const {
    if (session_id) baseline_check(event, *session_id, kernel_denied, ex);
    std::optional<std::string_view> pattern;
    if (!event.target.empty())
        if (auto row = sensitive_.first_in(event.target)) pattern = sensitive_.at(*row);
    if (pattern) sensitive_path_check(event, session_id, pattern);
    if (det_is_exec(event.kind)) privilege_check(event, session_id, ex);
    if (event.kind == EventKind::FileCreate || event.kind == EventKind::FileWrite)
        tamper_check(event, session_id, kernel_denied, ex);
    exfil_indicators(event, pattern);
    if (!session_id) {
        log::warn(kNonAgentSkipping, {{"pid", event.pid},
                                      {"process", event.process},
                                      {"target", event.target},
                                      {"kind", event_kind_display(event.kind)}});
        return false;
    }
    denied_access(event, *session_id);
    return true;
}

void Detections::baseline_check(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                                const async::Executor& ex) const {
    if (!in_.observer) return;
    if ((event.kind == EventKind::NetworkConnect || event.kind == EventKind::NetworkSend) &&
        policy::is_whitelisted_destination(event.target) && detect::is_loopback_target(event.target))
        return;
    // The observer's evaluation takes its policy lock, then its violation list lock inside it,
    // and records the violation before returning it.
    const auto violation = in_.observer->evaluate(session_id, event);
    if (!violation) return;
    const std::string_view cls = analyzer::activity_name(violation->activity_class);
    if (violation->action_taken == analyzer::kActionWarned) {
        log::info(kBaselineWarning, {{"session", session_id},
                                     {"pid", event.pid},
                                     {"process", event.process},
                                     {"target", event.target},
                                     {"class", cls}});
        return;
    }
    if (violation->action_taken != analyzer::kActionBlocked || !in_.containment_enabled) return;

    if (!kernel_denied) event.allowed = true;
    event.reason = "Baseline violation: " + std::string(cls) + " — " + violation->rule_description;
    log::warn(kBaselineViolationDetected, {{"session", session_id},
                                           {"pid", event.pid},
                                           {"process", event.process},
                                           {"target", event.target},
                                           {"class", cls}});
    send_baseline_violation(det_sinks(in_, ex), *violation);

    std::vector<uint32_t> pids;
    if (in_.sessions)
        if (auto s = in_.sessions->find_by_pid(event.pid)) pids = std::move(s->pids);
    if (std::find(pids.begin(), pids.end(), event.pid) == pids.end()) pids.push_back(event.pid);
    std::vector<SecurityEvent> events;
    if (in_.timeline) events = in_.timeline->recent_for_pids(pids, kBaselineGraphWindowSecs);
    const bool listed = std::any_of(events.begin(), events.end(), [&](const SecurityEvent& e) { return e.id == event.id; });
    if (!listed) events.push_back(event);
    auto graph = analyzer::ProvenanceGraph::from_events(events, kBaselineGraphEvents);
    async::spawn(ex, baseline_violation_judgment_task(std::move(graph), in_.slm, in_.ipc, in_.siem),
                 "baseline_violation_judgment_task");
}

std::vector<std::string> Detections::affected_sessions(const SecurityEvent& event,
                                                       const std::optional<std::string>& session_id) const {
    if (session_id) return {*session_id};
    std::vector<std::string> out;
    // An empty name would be contained in every actor: it names no session.
    if (!in_.sessions || event.process.empty()) return out;
    // An event without a session mostly matches no live session by name either, which the store
    // answers without a look at every live session.
    if (!in_.sessions->live_session_by_actor(event.process)) return out;
    for (const auto& live : in_.sessions->live_sessions()) {
        if (live.actor.empty()) continue;
        if (live.actor.find(event.process) != std::string::npos || event.process.find(live.actor) != std::string::npos)
            out.push_back(live.id);
    }
    return out;
}

void Detections::sensitive_path_check(const SecurityEvent& event, const std::optional<std::string>& session_id,
                                      std::optional<std::string_view> pattern) const {
    const std::string reason =
        "accessed sensitive path: " + event.target + " (pattern: " + std::string(*pattern) + ")";
    for (const auto& id : affected_sessions(event, session_id)) {
        // The entry says when the session becomes privileged, not each access after.
        if (in_.sessions && !in_.sessions->set_privileged_grouped(id, reason)) continue;
        write_audit(audit::AuditEntryType::SecurityEvent, det_privileged_audit(id, reason));
    }
}

void Detections::privilege_check(const SecurityEvent& event, const std::optional<std::string>& session_id,
                                 const async::Executor& ex) const {
    static const std::vector<std::pair<std::string, std::string>> kNoRows;
    static const std::vector<std::string> kNoTexts;
    const auto& rows = in_.priv_esc_commands ? *in_.priv_esc_commands : kNoRows;
    const auto& escapes = in_.shell_escape_patterns ? *in_.shell_escape_patterns : kNoTexts;
    const auto kind = detect::priv_esc_kind(rows, escapes, event.process, event.target);
    if (!kind) return;
    log::warn(kPrivEscDetected,
              {{"pid", event.pid}, {"process", event.process}, {"target", event.target}, {"kind", *kind}});
    session::PrivEscEvent record;
    record.kind = std::string(*kind);
    record.process = event.process;
    record.target = event.target;
    record.pid = event.pid;
    record.blocked = !event.allowed;
    record.timestamp = event.timestamp;
    const ThreatSinks sinks = det_sinks(in_, ex);
    for (const auto& id : affected_sessions(event, session_id)) {
        if (in_.sessions) in_.sessions->record_priv_esc_grouped(id, record);
        if (folds_)
            folds_->finding(id, *kind, event.target, audit::AuditEntryType::SecurityEvent,
                            threat::privilege_escalation_audit(event, *kind, id));
    }
    send_privilege_escalation(sinks, event, *kind);
}

void Detections::tamper_check(SecurityEvent& event, const std::optional<std::string>& session_id, bool kernel_denied,
                              const async::Executor& ex) const {
    if (!shell_config_.first_in(event.target)) return;
    log::error(kConfigTamperDetected, {{"pid", event.pid}, {"process", event.process}, {"target", event.target}});
    if (!kernel_denied) event.allowed = true;
    event.reason = "[Halvorin] Shell config tamper detected: " + event.process + " → " + event.target + " (observe-only)";
    // The threat goes out every time; its audit entry is folded.
    ThreatSinks sinks = det_sinks(in_, ex);
    sinks.audit = nullptr;
    send_config_tamper(sinks, event, session_id);
    if (folds_)
        folds_->finding(session_id.value_or(""), kTamperKind, event.target, audit::AuditEntryType::SecurityEvent,
                        threat::config_tamper_audit(event));
}

void Detections::exfil_indicators(const SecurityEvent& event, std::optional<std::string_view> pattern) const {
    if (!in_.dlp_enabled || !in_.dlp) return;
    auto& tracker = in_.dlp->exfil_indicators();
    switch (event.kind) {
        case EventKind::FileOpen:
            if (pattern) tracker.record_sensitive_read(event.pid);
            break;
        case EventKind::ProcessExec:
        case EventKind::ProcessFork:
            if (secrets::dlp::is_archive_tool(event.process) || secrets::dlp::is_archive_tool(event.target))
                tracker.record_archive_op(event.pid);
            break;
        case EventKind::NetworkSend:
            // The loop sees no payload, so no send counts as high-entropy here.
            tracker.record_network_send(event.pid, 0.0);
            break;
        default: break;
    }
}

template <class Payload>
void Detections::write_audit(audit::AuditEntryType type, Payload payload) const {
    if (in_.audit) in_.audit->defer(type, std::move(payload));
}

void Detections::sweep_folds(bool all) const {
    if (folds_) folds_->sweep(all);
}

void Detections::denied_access(SecurityEvent& event, const std::string& session_id) const {
    if (event.allowed) return;
    // A denied access to this machine is not escalated; it stays recorded as denied.
    if (detect::is_loopback_target(event.target)) return;
    const std::string reason =
        "Blocked access to '" + event.target + "' by " + event.process + " (pid " + std::to_string(event.pid) + ")";
    if (in_.sessions) {
        // A repeat of a pending request is only counted on it: no new line, no new audit entry.
        auto escalation = in_.sessions->escalate_grouped(session_id, event.target, reason);
        if (escalation && !escalation->folded) {
            log::warn(kAutoEscalation,
                      {{"session", session_id}, {"target", event.target}, {"escalation_id", escalation->id}});
            // A full list takes a request in place of its oldest: that costs the audit log one
            // summary per session and minute, not an entry per denial.
            if (escalation->at_cap && folds_)
                folds_->beyond_cap(session_id, session::escalation_text(event.target));
            else if (in_.audit)
                write_audit(audit::AuditEntryType::EscalationRequested,
                            det_escalation_audit(session_id, escalation->id, event, reason));
        }
    }
    if (event.reason && detect::has_critical_reason(*event.reason))
        log::warn(kCriticalViolation,
                  {{"pid", event.pid}, {"process", event.process}, {"reason", det_optional_text(event.reason)}});
}

void Detections::correlate(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                           const async::Executor& ex) const {
    if (!in_.correlation) return;
    const std::vector<analyzer::AttackChain> chains = in_.correlation->evaluate(session_id, event);
    if (chains.empty()) return;
    auto reported = analyzer::correlation::most_severe_chain(chains);
    const analyzer::AttackChain& x = *reported;
    const std::string_view severity = analyzer::correlation::severity_name(x.severity);
    log::warn(kChainReported, {{"session", session_id},
                               {"pattern", x.pattern_name},
                               {"severity", severity},
                               {"mitre", x.mitre_id ? std::string_view(*x.mitre_id) : kNone},
                               {"events", x.matched_events.size()}});
    if (x.severity == analyzer::correlation::Severity::Critical) {
        log::error(kCriticalChain, {{"session", session_id}, {"pattern", x.pattern_name}});
        if (!kernel_denied) event.allowed = true;
        event.reason = "[Halvorin] Attack chain '" + x.pattern_name + "' detected (observe-only)";
    }
    send_attack_chain(det_sinks(in_, ex), x);

    if (!in_.timeline) return;
    std::vector<SecurityEvent> history;
    for (const auto& m : x.matched_events) {
        auto recent = in_.timeline->recent(m.pid, kChainGraphWindowSecs);
        if (!recent) continue;
        std::move(recent->begin(), recent->end(), std::back_inserter(history));
    }
    if (history.empty()) return;
    std::stable_sort(history.begin(), history.end(),
                     [](const SecurityEvent& a, const SecurityEvent& b) { return a.timestamp < b.timestamp; });
    // Two matched events of one process read its events twice: each event is kept once, at its
    // first place.
    std::unordered_set<std::string> seen;
    std::vector<SecurityEvent> unique;
    unique.reserve(history.size());
    for (auto& e : history)
        if (seen.insert(e.id).second) unique.push_back(std::move(e));
    auto graph = analyzer::ProvenanceGraph::from_events(unique, kChainGraphEvents);
    graph.add_attack_chain(x);
    async::spawn(ex, attack_chain_judgment_task(std::move(graph), in_.slm, in_.ipc, in_.siem),
                 "attack_chain_judgment_task");
}

}  // namespace hv::pipeline
