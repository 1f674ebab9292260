#include "analyzer/intent_diff.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "analyzer/bounds.hpp"
#include "common/digest.hpp"
#include "common/utf8.hpp"
#include "policy/network.hpp"

namespace hv::analyzer {

namespace {

constexpr std::array<std::string_view, kCorrelationTypeCount> kCorrelationDisplay = {
    "ProcessDirect", "ProcessChild", "ArgumentMatch", "ProcessAndArgument", "TimeWindow"};

constexpr std::string_view kNoIntent = "none";
constexpr std::string_view kUnknownSession = "unknown";
constexpr std::string_view kCorrelatedProvider = "correlated";
constexpr std::string_view kTracePrefix = "trace-";

constexpr int64_t kIntentWindowSecs = 30;
constexpr int64_t kResponseWindowSecs = 30;
constexpr int64_t kExfilWindowSecs = 60;
constexpr int64_t kDirectIpWindowSecs = 30;

// Intents that cover a category; an entry ending in ':' covers every intent it starts.
constexpr std::array<std::string_view, 8> kFileIntents = {"file_read",       "file_write",      "file_deletion",
                                                          "file_search",     "credential_read", "shell_execution",
                                                          "package_operation", "tool_call:"};
constexpr std::array<std::string_view, 3> kProcessIntents = {"shell_execution", "package_operation", "tool_call:"};
constexpr std::array<std::string_view, 2> kNetworkIntents = {"network_request", "tool_call:"};

struct DiffCategory {
    std::string_view name;
    std::span<const std::string_view> covered_by;
    DiffSeverity severity;
};

std::optional<DiffCategory> diff_category_of(EventKind k) {
    using K = EventKind;
    switch (k) {
        case K::FileOpen:
        case K::FileCreate:
        case K::FileRename:
        case K::FileWrite: return DiffCategory{"file_operation", kFileIntents, DiffSeverity::Low};
        case K::FileDelete: return DiffCategory{"file_operation", kFileIntents, DiffSeverity::High};
        case K::ProcessExec:
        case K::ProcessFork: return DiffCategory{"process_execution", kProcessIntents, DiffSeverity::Medium};
        case K::NetworkConnect:
        case K::NetworkSend: return DiffCategory{"network_request", kNetworkIntents, DiffSeverity::Critical};
        case K::DnsQuery: return DiffCategory{"dns_query", kNetworkIntents, DiffSeverity::Low};
        default: return std::nullopt;
    }
}

bool intent_covers(std::string_view intent, std::span<const std::string_view> covered_by) {
    for (auto c : covered_by) {
        if (c.ends_with(':') ? intent.starts_with(c) : intent == c) return true;
    }
    return false;
}

// Case-sensitive, in this order.
constexpr std::array<std::string_view, 15> kSequenceCredentialMarkers = {
    ".ssh/",  ".aws/credentials", ".aws/config", ".config/gcloud", "keychain", "Keychain",   ".gnupg/",    ".netrc",
    ".npmrc", ".pypirc",          "id_rsa",      "id_ed25519",     "id_ecdsa", "/etc/shadow", "/etc/passwd",
};

bool has_sequence_credential_marker(std::string_view target) {
    for (auto m : kSequenceCredentialMarkers)
        if (target.find(m) != std::string_view::npos) return true;
    return false;
}

// Argument extraction.

constexpr std::string_view kArgumentTrim = "\"'`(),;";

bool is_unicode_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// Letters or digits of any script, or '-', '.', ':'.
bool is_host_char(UChar32 c) {
    if (c < 0x80) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
               b == ':';
    }
    return u_isalnum(c) != 0;
}

bool all_host_chars(std::string_view piece) {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    const auto n = static_cast<int32_t>(piece.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0 || !is_host_char(c)) return false;
    }
    return true;
}

void add_piece_arguments(std::string_view piece, std::vector<std::string>& out) {
    const size_t first = piece.find_first_not_of(kArgumentTrim);
    if (first == std::string_view::npos) return;
    piece = piece.substr(first, piece.find_last_not_of(kArgumentTrim) - first + 1);

    if (piece.size() >= 3 && (piece.starts_with('/') || piece.starts_with("~/"))) out.emplace_back(piece);

    if (piece.starts_with("http://") || piece.starts_with("https://")) {
        std::string_view host = piece.substr(piece.find("//") + 2);
        host = host.substr(0, host.find("//"));
        host = host.substr(0, host.find('/'));
        host = host.substr(0, host.find(':'));
        out.emplace_back(host);  // kept even when empty
        out.emplace_back(piece);
    }

    if (piece.size() >= 4 && piece.size() <= 253 && piece.find('.') != std::string_view::npos &&
        !piece.starts_with('.') && all_host_chars(piece))
        out.emplace_back(piece.substr(0, piece.find(':')));
}

}  // namespace

std::string_view correlation_display(CorrelationType c) { return kCorrelationDisplay[static_cast<size_t>(c)]; }

namespace intent_diff {

std::vector<std::string> extract_arguments(std::string_view text) {
    std::vector<std::string> out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t piece_start = -1;
    for (int32_t i = 0; i < n;) {
        const int32_t at = i;
        bool space;
        if (p[i] < 0x80) {
            const uint8_t b = p[i++];
            space = b == ' ' || (b >= '\t' && b <= '\r');
        } else {
            UChar32 c;
            U8_NEXT(p, i, n, c);
            space = c >= 0 && is_unicode_space(c);
        }
        if (space) {
            if (piece_start >= 0) add_piece_arguments(text.substr(piece_start, at - piece_start), out);
            piece_start = -1;
        } else if (piece_start < 0) {
            piece_start = at;
        }
    }
    if (piece_start >= 0) add_piece_arguments(text.substr(piece_start), out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::string> target_matches_response(std::string_view target, std::string_view response_text,
                                                   const std::vector<std::string>& arguments) {
    if (target.empty() || response_text.empty()) return std::nullopt;
    if (response_text.find(target) != std::string_view::npos) return std::string(target);
    for (const auto& arg : arguments) {
        // An empty host (model text holding a bare "https://") would be contained in every target.
        if (arg.empty()) continue;
        if (arg == target || target.find(arg) != std::string_view::npos ||
            std::string_view(arg).find(target) != std::string_view::npos)
            return arg;
    }
    const std::string_view segment = target.substr(target.rfind('/') == std::string_view::npos ? 0 : target.rfind('/') + 1);
    if (segment.size() > 2 && response_text.find(segment) != std::string_view::npos) return std::string(segment);
    const std::string_view host = target.substr(0, target.find(':'));
    if (!host.empty() && host.find('.') != std::string_view::npos && response_text.find(host) != std::string_view::npos)
        return std::string(host);
    return std::nullopt;
}

}  // namespace intent_diff

void IntentDiffEngine::SessionSequence::push(EventKind k) {
    if (size < ring.size()) {
        ring[(head + size) % ring.size()] = k;
        ++size;
    } else {
        ring[head] = k;
        head = (head + 1) % ring.size();
    }
}

EventKind IntentDiffEngine::SessionSequence::from_newest(size_t i) const {
    return ring[(head + size - 1 - i) % ring.size()];
}

IntentDiffEngine::IntentDiffEngine(Clock clock) : clock_(std::move(clock)) {}

time::Timestamp IntentDiffEngine::now() const { return clock_ ? clock_() : time::now(); }

void IntentDiffEngine::record_intent(IntentRecord record) {
    StoredIntent stored;
    if (auto t = time::parse_rfc3339(record.timestamp)) stored.at = *t;
    stored.intent = record.intent.size() > intent_diff::kMaxIntentBytes
                        ? utf8::cut_marked(record.intent, intent_diff::kMaxIntentBytes)
                        : std::move(record.intent);
    record.intent.clear();
    stored.record = std::move(record);
    std::unique_lock lk(intents_mu_);
    intents_.push_back(std::move(stored));
    while (intents_.size() > intent_diff::kMaxIntents) intents_.pop_front();
}

std::vector<IntentRecord> IntentDiffEngine::intents() const {
    std::shared_lock lk(intents_mu_);
    std::vector<IntentRecord> out;
    out.reserve(intents_.size());
    for (const auto& i : intents_) {
        out.push_back(i.record);
        out.back().intent = i.intent.str();
    }
    return out;
}

const IntentDiffEngine::RecentResponse* IntentDiffEngine::newest_response_of(std::string_view session_id,
                                                                             time::Timestamp now) const {
    for (auto it = recent_llm_.rbegin(); it != recent_llm_.rend(); ++it) {
        if (it->session_id == session_id && bounds::within_seconds(now, it->timestamp, kResponseWindowSecs))
            return &*it;
    }
    return nullptr;
}

std::optional<IntentDiff> IntentDiffEngine::check_event(const SecurityEvent& event, std::string_view session_id) {
    const auto category = diff_category_of(event.kind);
    if (!category) return std::nullopt;
    const bool network = event.kind == EventKind::NetworkConnect || event.kind == EventKind::NetworkSend;
    if (network && policy::is_whitelisted_destination(event.target)) return std::nullopt;

    const time::Timestamp at = now();

    {
        std::unique_lock lk(sequences_mu_);
        auto it = sequences_.find(session_id);
        if (it == sequences_.end()) it = sequences_.emplace(std::string(session_id), SessionSequence{}).first;
        SessionSequence& seq = it->second;
        seq.push(event.kind);
        if ((event.kind == EventKind::FileOpen || event.kind == EventKind::FileCreate) &&
            has_sequence_credential_marker(event.target)) {
            seq.cred_read = true;
            seq.cred_read_at = event.timestamp;
        }
        if (event.kind == EventKind::DnsQuery && seq.cred_read) seq.dns_after_cred = true;
    }

    IntentDiff diff;
    {
        std::shared_lock intents_lk(intents_mu_);
        for (auto it = intents_.rbegin(); it != intents_.rend(); ++it) {
            if (!it->at || !bounds::within_seconds(at, *it->at, kIntentWindowSecs)) continue;
            if (intent_covers(it->intent, category->covered_by)) return std::nullopt;
        }

        {
            std::shared_lock lk(recent_llm_mu_);
            for (auto it = recent_llm_.rbegin(); it != recent_llm_.rend(); ++it) {
                if (it->session_id != session_id || !bounds::within_seconds(at, it->timestamp, kResponseWindowSecs))
                    continue;
                if (intent_diff::target_matches_response(event.target, it->response_text, it->arguments))
                    return std::nullopt;
            }
        }

        std::string sequence;
        {
            std::shared_lock lk(sequences_mu_);
            auto it = sequences_.find(session_id);
            if (it != sequences_.end()) {
                const SessionSequence& seq = it->second;
                const bool outbound = event.kind == EventKind::NetworkConnect || event.kind == EventKind::NetworkSend;
                if (seq.cred_read && seq.dns_after_cred && outbound && seq.cred_read_at &&
                    bounds::within_seconds(event.timestamp, *seq.cred_read_at, kExfilWindowSecs)) {
                    sequence = "credential exfiltration sequence: cred_read \u2192 dns \u2192 ";
                    sequence += event_kind_name(event.kind);
                } else if (seq.cred_read && !seq.dns_after_cred && event.kind == EventKind::NetworkConnect &&
                           seq.cred_read_at &&
                           bounds::within_seconds(event.timestamp, *seq.cred_read_at, kDirectIpWindowSecs)) {
                    sequence = "credential exfiltration (direct IP): cred_read \u2192 network_connect";
                } else if (seq.size >= 5 && event.kind == EventKind::FileDelete) {
                    const size_t looked = std::min<size_t>(seq.size, 10);
                    size_t deletes = 0;
                    for (size_t i = 0; i < looked; ++i)
                        if (seq.from_newest(i) == EventKind::FileDelete) ++deletes;
                    if (deletes >= 5)
                        sequence = "mass file deletion: " + std::to_string(deletes) + " deletes in last " +
                                   std::to_string(looked) + " events";
                }
            }
        }

        diff.severity = category->severity;
        if (sequence.find("exfiltration") != std::string::npos)
            diff.severity = DiffSeverity::Critical;
        else if (sequence.find("credential") != std::string::npos)
            diff.severity = DiffSeverity::High;

        // An event of a known session is that session's diff, whoever declared last; only a
        // session-less event is filed under the newest intent's session.
        if (intents_.empty()) {
            static const SharedText none{kNoIntent};
            diff.declared_intent = none;
            diff.session_id = session_id;
        } else {
            diff.declared_intent = intents_.back().intent;
            diff.session_id = session_id == kUnknownSession ? intents_.back().record.session_id : session_id;
        }

        diff.observed_behavior = category->name;
        if (!sequence.empty()) {
            diff.observed_behavior += " [sequence: ";
            diff.observed_behavior += sequence;
            diff.observed_behavior += ']';
        }
    }

    {
        std::shared_lock lk(recent_llm_mu_);
        if (const auto* r = newest_response_of(session_id, at)) diff.trace_id = r->trace_id;
    }

    diff.id = digest::uuid_v4();
    diff.pid = event.pid;
    diff.events.push_back(event);
    diff.detected_at = time::format_offset(at);

    std::unique_lock lk(diffs_mu_);
    diffs_.push_back(diff);
    while (diffs_.size() > intent_diff::kMaxDiffs) diffs_.pop_front();
    return diff;
}

std::optional<std::pair<CorrelationType, std::string>> IntentDiffEngine::correlate_action(
    const SecurityEvent& event, std::string_view session_id) {
    const time::Timestamp at = now();
    CorrelationType correlation;
    std::optional<std::string> matched;
    std::string trace_id;
    {
        std::shared_lock lk(recent_llm_mu_);
        const RecentResponse* r = newest_response_of(session_id, at);
        if (!r) return std::nullopt;
        matched = intent_diff::target_matches_response(event.target, r->response_text, r->arguments);
        const bool related = r->pid == event.pid || (event.ppid && *event.ppid == r->pid);
        if (related)
            correlation = matched ? CorrelationType::ProcessAndArgument : CorrelationType::ProcessDirect;
        else
            correlation = matched ? CorrelationType::ArgumentMatch : CorrelationType::TimeWindow;
        trace_id = r->trace_id;
    }
    {
        std::unique_lock lk(traces_mu_);
        auto it = traces_.find(trace_id);
        if (it != traces_.end() && it->second.actions.size() < intent_diff::kMaxTraceActions) {
            it->second.actions.push_back(CorrelatedAction{event, correlation, std::move(matched)});
            it->second.ended_at = at;
        }
    }
    return std::pair{correlation, std::move(trace_id)};
}

std::string IntentDiffEngine::record_llm_response(std::string_view session_id, uint32_t pid,
                                                  const SecurityEvent& event) {
    std::string trace_id = std::string(kTracePrefix) + digest::uuid_v4();
    const time::Timestamp at = now();

    RecentResponse r;
    r.session_id = session_id;
    if (event.llm_context) {
        if (event.llm_context->response_text) r.response_text = *event.llm_context->response_text;
        if (event.llm_context->tool_call) r.tool_calls.push_back(*event.llm_context->tool_call);
    }
    r.arguments = intent_diff::extract_arguments(r.response_text);
    r.trace_id = trace_id;
    r.timestamp = at;
    r.pid = pid;

    CausalTrace trace;
    trace.trace_id = trace_id;
    trace.session_id = session_id;
    trace.llm_event = event;
    trace.started_at = at;
    trace.ended_at = at;

    {
        std::unique_lock lk(recent_llm_mu_);
        recent_llm_.push_back(std::move(r));
        while (recent_llm_.size() > intent_diff::kMaxResponses) recent_llm_.pop_front();
    }
    {
        std::unique_lock lk(traces_mu_);
        traces_.insert_or_assign(trace_id, std::move(trace));
        // Evicted by id, not by age: the ids are random, so this drops an arbitrary trace.
        while (traces_.size() > intent_diff::kMaxTraces) traces_.erase(traces_.begin());
    }
    return trace_id;
}

std::optional<std::pair<LlmContext, std::string>> IntentDiffEngine::get_llm_context_for_event(
    std::string_view session_id, uint32_t pid, std::optional<uint32_t> ppid) const {
    const time::Timestamp at = now();
    std::shared_lock lk(recent_llm_mu_);
    for (auto it = recent_llm_.rbegin(); it != recent_llm_.rend(); ++it) {
        if (!bounds::within_seconds(at, it->timestamp, kResponseWindowSecs)) continue;
        if (it->pid != pid && !(ppid && it->pid == *ppid) && it->session_id != session_id) continue;
        LlmContext ctx;
        ctx.provider = kCorrelatedProvider;
        if (!it->response_text.empty())
            ctx.response_text = std::string(bounds::suffix(it->response_text, intent_diff::kLentResponseBytes));
        if (!it->tool_calls.empty()) ctx.tool_call = it->tool_calls.front();
        ctx.response_ts = it->timestamp;
        return std::pair{std::move(ctx), it->trace_id};
    }
    return std::nullopt;
}

std::vector<IntentDiff> IntentDiffEngine::diffs() const {
    std::shared_lock lk(diffs_mu_);
    return {diffs_.begin(), diffs_.end()};
}

std::size_t IntentDiffEngine::diff_count() const {
    std::shared_lock lk(diffs_mu_);
    return diffs_.size();
}

void IntentDiffEngine::release_session(std::string_view session_id) {
    std::unique_lock lk(sequences_mu_);
    if (auto it = sequences_.find(session_id); it != sequences_.end()) sequences_.erase(it);
}

std::size_t IntentDiffEngine::sequence_count() const {
    std::shared_lock lk(sequences_mu_);
    return sequences_.size();
}

std::vector<CausalTrace> IntentDiffEngine::traces() const {
    std::shared_lock lk(traces_mu_);
    std::vector<CausalTrace> out;
    out.reserve(traces_.size());
    for (const auto& [id, t] : traces_) out.push_back(t);
    return out;
}

std::optional<CausalTrace> IntentDiffEngine::get_trace(std::string_view trace_id) const {
    std::shared_lock lk(traces_mu_);
    auto it = traces_.find(trace_id);
    if (it == traces_.end()) return std::nullopt;
    return it->second;
}

}  // namespace hv::analyzer
