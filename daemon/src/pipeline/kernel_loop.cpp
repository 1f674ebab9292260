#include "pipeline/kernel_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "analyzer/baseline.hpp"
#include "analyzer/heuristics.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/timeline.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ebpf_loader/queue_drops.hpp"
#include "ipc/server.hpp"
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline/attribution.hpp"
#include "pipeline/audit_folds.hpp"
#include "pipeline/detections.hpp"
#include "pipeline/osv_check.hpp"
#include "pipeline/short_tasks.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline/threats.hpp"
#include "scanner/osv/osv.hpp"
#include "pipeline/policy_checks.hpp"
#include "pipeline/proc_meta.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"
#include "siem/siem.hpp"

namespace hv::pipeline {

namespace {

std::string clean_text(std::string&& s) {
    if (utf8::is_valid(s)) return std::move(s);
    return utf8::sanitize(s);
}

void clean_message(ebpf_loader::DriverMessage& m) {
    m.process = clean_text(std::move(m.process));
    if (m.path) m.path = clean_text(std::move(*m.path));
    if (m.dest_ip) m.dest_ip = clean_text(std::move(*m.dest_ip));
}

size_t mix_hash(EventKind kind, uint32_t pid, std::string_view target) {
    size_t h = std::hash<std::string_view>{}(target);
    const uint64_t k = (static_cast<uint64_t>(kind) << 32) | pid;
    return h ^ (std::hash<uint64_t>{}(k) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::string join_reasons(const std::vector<std::string>& reasons) {
    std::string out = "[";
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += reasons[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

EventKind event_type_to_kind(uint32_t event_type) {
    switch (event_type) {
        case 1: return EventKind::FileOpen;
        case 2: return EventKind::FileCreate;
        case 3: return EventKind::FileDelete;
        case 4: return EventKind::FileRename;
        case 5: return EventKind::FileWrite;
        case 10: return EventKind::ProcessExec;
        case 11: return EventKind::ProcessFork;
        case 12: return EventKind::ProcessExit;
        case 20: return EventKind::NetworkConnect;
        case 25: return EventKind::MprotectWx;
        case 30: return EventKind::NetworkSend;
        case kDlpKilledSendType: return EventKind::DlpPii;
        case 40: return EventKind::DnsQuery;
        default:
            log::warn(kUnknownEventType, {{"event_type", event_type}});
            return EventKind::FileOpen;
    }
}

std::string event_target(const ebpf_loader::DriverMessage& m) {
    if (m.path && !m.path->empty()) return *m.path;
    if (m.dest_ip && !m.dest_ip->empty()) {
        std::string t = *m.dest_ip;
        if (m.dest_port) {
            t += ':';
            t += std::to_string(*m.dest_port);
        }
        return t;
    }
    return {};
}

SecurityEvent build_event(const ebpf_loader::DriverMessage& m, EventKind kind) {
    SecurityEvent e;
    e.kind = kind;
    const ProcMetaEntry self = proc_meta(m.pid);
    e.ppid = self.ppid;
    if (e.ppid) e.parent_process = proc_meta(*e.ppid).comm;
    // Two clock readings: the id's, then the timestamp's.
    const time::Timestamp id_time = time::now();
    e.id = std::to_string(m.pid);
    e.id += '-';
    e.id += std::to_string(time::unix_nanos(id_time));
    e.timestamp = time::now();
    e.process = m.process;
    e.target = event_target(m);
    e.pid = m.pid;
    e.uid = m.uid;
    // The kernel killed a type-31 send itself.
    e.allowed = m.blocked == 0 && m.event_type != kDlpKilledSendType;
    return e;
}

// ---------------------------------------------------------------------------------------------

size_t EventDedup::ViewHash::operator()(const Key& k) const noexcept { return mix_hash(k.kind, k.pid, k.target); }
size_t EventDedup::ViewHash::operator()(const KeyView& k) const noexcept { return mix_hash(k.kind, k.pid, k.target); }
size_t EventDedup::KeyHash::operator()(const Key& k) const noexcept { return mix_hash(k.kind, k.pid, k.target); }

EventDedup::EventDedup(ArrivalClock arrival)
    : arrival_(arrival ? std::move(arrival) : ArrivalClock([] {
          return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      })) {}

bool EventDedup::accept(EventKind kind, uint32_t pid, std::string_view target, int64_t second) {
    const int64_t arrival = arrival_();
    const uint64_t serial = ++serial_;
    auto it = seen_.find(KeyView{kind, pid, target});
    if (it != seen_.end()) {
        if (second - it->second.second <= 0) return false;
        it->second = Seen{second, arrival, serial};
    } else {
        it = seen_.emplace(Key{kind, pid, std::string(target)}, Seen{second, arrival, serial}).first;
    }
    order_.push_back(Arrival{second, arrival, serial, &it->first});
    if (seen_.size() > kPruneAbove) prune(second, arrival);
    // Superseded elements pile up while the map is small; rebuilding from the map after as many
    // arrivals as it holds keeps the queue within twice its size at a constant cost per event.
    if (order_.size() > 2 * seen_.size() + 64) compact();
    return true;
}

void EventDedup::prune(int64_t second, int64_t arrival) {
    while (!order_.empty() &&
           (second - order_.front().second >= kKeepSecs || arrival - order_.front().arrival >= kKeepSecs)) {
        const Arrival a = order_.front();
        order_.pop_front();
        auto it = seen_.find(*a.key);
        if (it != seen_.end() && it->second.serial == a.serial) seen_.erase(it);
    }
}

void EventDedup::compact() {
    order_.clear();
    for (const auto& [key, s] : seen_) order_.push_back(Arrival{s.second, s.arrival, s.serial, &key});
    std::sort(order_.begin(), order_.end(), [](const Arrival& a, const Arrival& b) { return a.serial < b.serial; });
}

// ---------------------------------------------------------------------------------------------

struct KernelLoop::Impl {
    explicit Impl(KernelEventLoopInputs inputs) : in(std::move(inputs)), detections(in) {}
    // What the folds counted is written at the close, ahead of the log's own close.
    ~Impl() { detections.sweep_folds(true); }

    KernelEventLoopInputs in;
    EventDedup dedup;
    AttributionDeps deps;
    Detections detections;

    void record(SecurityEvent& event, const std::string& session_id, bool kernel_denied, const async::Executor& ex,
                KernelLoopStats& stats);
};

KernelLoop::KernelLoop(KernelEventLoopInputs in) : impl_(std::make_unique<Impl>(std::move(in))) {
    auto& d = impl_->deps;
    d.sessions = impl_->in.sessions.get();
    d.observer = impl_->in.observer.get();
    d.network = impl_->in.network_policy.get();
    d.containment = impl_->in.containment.get();
    d.containment_enabled = impl_->in.containment_enabled;
}

KernelLoop::~KernelLoop() = default;

async::Task<void> KernelLoop::handle(ebpf_loader::DriverMessage message) {
    auto& in = impl_->in;
    ++stats_.received;
    clean_message(message);
    const EventKind kind = event_type_to_kind(message.event_type);
    SecurityEvent event = build_event(message, kind);
    if (!impl_->dedup.accept(kind, event.pid, event.target, time::unix_seconds(event.timestamp))) {
        ++stats_.duplicates;
        stats_.dedup_keys = impl_->dedup.size();
        co_return;
    }
    stats_.dedup_keys = impl_->dedup.size();
    // Only the kernel denies here: the checks below mark the event but never deny it.
    const bool kernel_denied = !event.allowed;

    const Recognition agent = recognise_agent(event);
    async::Executor ex = in.tasks;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    if (agent.agent_binary) async::spawn(ex, uprobe_attach_task(*agent.agent_binary), "uprobe_attach_task");

    if (in.acl) check_acl(*in.acl, event);
    if (in.network_policy) check_network(*in.network_policy, event);
    if (in.sessions) check_session_gate(*in.sessions, event, agent.is_agent, in.containment_enabled);

    log::trace(kKernelEventReceived, {{"pid", event.pid},
                                      {"process", event.process},
                                      {"target", event.target},
                                      {"kind", event_kind_display(event.kind)},
                                      {"allowed", event.allowed}});

    if (!in.sessions) {
        ++stats_.no_session;
        co_return;
    }
    const Attribution attribution = co_await attribute_event(impl_->deps, event);
    if (attribution.created) impl_->detections.launch_check(event, *attribution.session_id, kernel_denied, ex);
    if (!impl_->detections.run(event, attribution.session_id, kernel_denied, ex)) {
        ++stats_.no_session;
        co_return;
    }
    impl_->record(event, *attribution.session_id, kernel_denied, ex, stats_);
}

void KernelLoop::Impl::record(SecurityEvent& event, const std::string& session_id, bool kernel_denied,
                              const async::Executor& ex, KernelLoopStats& stats) {
    ipc::IpcServer* ipc = in.ipc.get();
    siem::SiemForwarder* siem = in.siem.get();
    const ThreatSinks sinks{in.ipc, in.siem, in.audit, ex, true};
    analyzer::IntentDiffEngine* intent = in.intent_diff.get();
    const uint32_t pid = event.pid;

    // 1. Both stores get the event as it arrived here, rendered once for both; the broadcast
    // reuses the text unless a later step changes the event.
    std::string json = event.to_json();
    if (in.timeline) (void)in.timeline->insert(event, json);
    in.sessions->append_event_grouped(session_id, event, ipc ? json : std::move(json));
    ++stats.recorded;
    const bool had_llm_context = event.llm_context.has_value();
    const bool allowed_at_record = event.allowed;
    const std::optional<std::string> reason_at_record = event.reason;

    // 2.
    if (in.events_total) in.events_total->fetch_add(1, std::memory_order_relaxed);
    if (!event.allowed && in.threats_blocked) in.threats_blocked->fetch_add(1, std::memory_order_relaxed);

    std::optional<std::string> trace_id;
    if (intent) {
        // 3 to 5.
        if (!event.llm_context) {
            if (auto ctx = intent->get_llm_context_for_event(session_id, pid, event.ppid))
                event.llm_context = std::move(ctx->first);
        }
        if (auto linked = intent->correlate_action(event, session_id)) trace_id = std::move(linked->second);
        if (event.kind == EventKind::LlmResponse || event.kind == EventKind::LlmToolCall)
            (void)intent->record_llm_response(session_id, pid, event);
    }

    // 6. The target is the text the command came in.
    if (event.kind == EventKind::ProcessExec) {
        if (auto install = scanner::osv::parse_install_command(event.process, event.target)) {
            log::info(kOsvChecking, {{"package", install->name},
                                     {"version", install->version ? *install->version : std::string("None")},
                                     {"ecosystem", scanner::osv::osv_name(install->ecosystem)},
                                     {"pid", pid}});
            async::spawn(ex, osv_check_task(*install, event.id, in.ipc, in.siem, in.audit), "osv_check_task");
        }
    }

    if (intent) {
        // 7.
        if (auto diff = intent->check_event(event, session_id)) {
            log::warn(kIntentMismatch, {{"session", diff->session_id},
                                        {"declared", diff->declared_intent},
                                        {"observed", diff->observed_behavior},
                                        {"severity", json::name_of(diff->severity)}});
            send_intent_mismatch(sinks, *diff);
        }
    }

    // 8.
    if (in.timeline) {
        auto signals = in.timeline->recent_signals(pid, kHeuristicWindowSecs);
        const analyzer::RiskScore risk = analyzer::heuristics::score(signals ? *signals : analyzer::heuristics::RiskSignals{});
        if (risk.score >= kHighRiskThreshold) {
            log::warn(kHighRisk, {{"pid", pid},
                                  {"process", event.process},
                                  {"score", risk.score},
                                  {"reasons", join_reasons(risk.reasons)}});
            send_high_risk_event(sinks, event);
            std::vector<uint32_t> pids;
            if (auto s = in.sessions->find_by_pid(pid)) pids = s->pids;
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
            auto graph_events = in.timeline->recent_for_pids(pids, kHeuristicWindowSecs);
            if (graph_events.empty()) {
                if (auto window = in.timeline->recent(pid, kHeuristicWindowSecs)) graph_events = std::move(*window);
            }
            auto graph = analyzer::ProvenanceGraph::from_events(graph_events, kHighRiskGraphEvents);
            if (trace_id && intent) {
                if (auto trace = intent->get_trace(*trace_id)) graph.add_causal_trace(*trace);
            }
            async::spawn(ex, high_risk_judgment_task(std::move(graph), risk.score, in.slm, in.ipc, in.siem),
                         "high_risk_judgment_task");
        }
    }

    // 9.
    detections.correlate(event, session_id, kernel_denied, ex);
    // Steps 3 and 9 are the ones that change the event (context, reason, allowed).
    const bool unchanged = event.llm_context.has_value() == had_llm_context && event.allowed == allowed_at_record &&
                           event.reason == reason_at_record;

    // 10.
    if (in.baselines) {
        if (auto report = in.baselines->process(event, session_id); report && report->is_high) {
            log::warn(kBaselineAnomaly,
                      {{"agent", event.process}, {"score", report->total_score}, {"findings", report->findings.size()}});
            send_baseline_anomaly(sinks, *report);
        }
    }

    // 11, 12.
    if (siem) siem->forward_event(event);
    if (ipc) {
        if (unchanged)
            ipc->broadcast_event_json(json);
        else
            ipc->broadcast_event(std::move(event));
    }
}

bool KernelLoop::audit_stored() const {
    if (!impl_->in.audit || impl_->in.audit->all_stored()) return true;
    impl_->in.audit->hurry();
    return false;
}

void KernelLoop::sweep_folds() const { impl_->detections.sweep_folds(); }

std::shared_ptr<AuditFolds> KernelLoop::audit_folds() const { return impl_->detections.folds(); }

namespace {

// Every second until the loop ends: the folded audit counts whose minute is over, and the
// report of kernel records lost to a full queue.
async::Task<void> loop_tick_task(std::shared_ptr<AuditFolds> folds, std::shared_ptr<std::atomic<bool>> ended) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!ended->load()) {
        timer.expires_after(kLoopTickEvery);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ended->load()) break;
        if (folds) folds->sweep();
        ebpf_loader::kernel_queue_drops().tick(std::chrono::steady_clock::now());
    }
}

}  // namespace

async::Task<void> kernel_event_loop(KernelEventLoopInputs in) {
    auto events = std::move(in.events);
    KernelLoop loop(std::move(in));
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(ex);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    struct Ended {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Ended() { flag->store(true); }
    } ended_at_exit{ended};
    async::spawn(ex, loop_tick_task(loop.audit_folds(), ended), "kernel_loop_tick");
    std::optional<ebpf_loader::DriverMessage> next;
    for (;;) {
        std::optional<ebpf_loader::DriverMessage> message;
        if (next)
            message = std::move(next);
        else
            message = co_await events.receive();
        next.reset();
        if (!message) break;
        try {
            co_await loop.handle(std::move(*message));
        } catch (const std::exception& e) {
            // One message's fault never ends the loop.
            log::error(kKernelEventFailed, {{"err", e.what()}});
        }
        // The audit entries handed over are stored before the loop idles. The producers of this
        // executor (the ring buffer's poll, a feed) refill the queue only while the loop waits,
        // so the loop waits here, without holding the thread, until the log has stored what it
        // was handed or a message comes, whichever is first.
        while (!(next = events.try_receive()) && !loop.audit_stored()) {
            pause.expires_after(std::chrono::microseconds(200));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    }
}

}  // namespace hv::pipeline
