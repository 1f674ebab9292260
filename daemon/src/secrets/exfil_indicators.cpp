#include "secrets/exfil_indicators.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "common/log.hpp"

namespace hv::secrets {

namespace {

constexpr std::string_view kSensitiveReadRecorded = "Exfil indicator: sensitive read";
constexpr std::string_view kArchiveOpRecorded = "Exfil indicator: archive operation";
constexpr std::string_view kNetworkSendRecorded = "Exfil indicator: network send";
constexpr std::string_view kPrunedStale = "Exfil indicators pruned stale entries";

// Counters stop at their maximum instead of wrapping to 0.
uint32_t exfil_bump(uint32_t& counter) {
    if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
    return counter;
}

log::Field exfil_two_decimals(std::string_view key, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    log::Field f(key, std::string_view(buf));
    f.text = false;
    return f;
}

}  // namespace

double exfil_confidence(uint32_t r, uint32_t a, uint32_t s, uint32_t h) {
    // The order of the additions is part of the result (3 reads, 1 archive op and 1 send give
    // 0.7999999999999999, below the block threshold).
    double c = static_cast<double>(std::min<uint32_t>(r, 3)) * 0.15;
    c = c + static_cast<double>(std::min<uint32_t>(a, 2)) * 0.2;
    if (r > 0) {
        c = c + static_cast<double>(std::min<uint32_t>(s, 3)) * 0.15;
        c = c + static_cast<double>(std::min<uint32_t>(h, 2)) * 0.25;
    }
    return std::min(c, 1.0);
}

std::optional<ExfilAlert> exfil_alert_of(const ExfilEntry& e, std::string process) {
    const double c = exfil_confidence(e.sensitive_reads, e.archive_ops, e.network_sends, e.high_entropy_sends);
    if (c < kExfilAlertThreshold) return std::nullopt;
    std::string text;
    auto add = [&text](uint32_t n, std::string_view what) {
        if (!text.empty()) text += ", ";
        text += std::to_string(n);
        text += ' ';
        text += what;
    };
    if (e.sensitive_reads > 0) add(e.sensitive_reads, "sensitive reads");
    if (e.archive_ops > 0) add(e.archive_ops, "archive ops");
    if (e.sensitive_reads > 0) {
        if (e.network_sends > 0) add(e.network_sends, "network sends");
        if (e.high_entropy_sends > 0) add(e.high_entropy_sends, "high-entropy sends");
    }
    ExfilAlert alert;
    alert.pid = e.pid;
    alert.process = std::move(process);
    alert.confidence = c;
    alert.indicators = std::move(text);
    alert.recommended_action = std::string(c >= kExfilBlockThreshold ? kExfilActionBlock : kExfilActionWarn);
    return alert;
}

ExfilEntry& ExfilIndicators::entry_locked(uint32_t pid, Clock::time_point now) {
    auto [it, inserted] = entries_.try_emplace(pid);
    if (inserted) {
        it->second.pid = pid;
        it->second.first_seen = now;
    }
    it->second.last_seen = now;
    return it->second;
}

void ExfilIndicators::record_sensitive_read(uint32_t pid, Clock::time_point now) {
    uint32_t reads = 0;
    {
        std::unique_lock lock(mu_);
        auto& e = entry_locked(pid, now);
        reads = exfil_bump(e.sensitive_reads);
    }
    log::debug(kSensitiveReadRecorded, {{"pid", pid}, {"reads", reads}});
}

void ExfilIndicators::record_archive_op(uint32_t pid, Clock::time_point now) {
    uint32_t ops = 0;
    {
        std::unique_lock lock(mu_);
        auto& e = entry_locked(pid, now);
        ops = exfil_bump(e.archive_ops);
    }
    log::debug(kArchiveOpRecorded, {{"pid", pid}, {"ops", ops}});
}

void ExfilIndicators::record_network_send(uint32_t pid, double entropy, Clock::time_point now) {
    uint32_t sends = 0;
    uint32_t high = 0;
    {
        std::unique_lock lock(mu_);
        auto& e = entry_locked(pid, now);
        sends = exfil_bump(e.network_sends);
        if (entropy > kHighEntropyThreshold) exfil_bump(e.high_entropy_sends);
        high = e.high_entropy_sends;
    }
    log::debug(kNetworkSendRecorded,
               {{"pid", pid}, {"sends", sends}, {"high_entropy", high}, exfil_two_decimals("entropy", entropy)});
}

std::size_t ExfilIndicators::prune_stale(std::chrono::seconds idle, Clock::time_point now) {
    std::size_t pruned = 0;
    std::size_t remaining = 0;
    {
        std::unique_lock lock(mu_);
        const auto cutoff = now - idle;
        pruned = std::erase_if(entries_, [cutoff](const auto& kv) { return kv.second.last_seen <= cutoff; });
        remaining = entries_.size();
    }
    if (pruned > 0) log::debug(kPrunedStale, {{"pruned", pruned}, {"remaining", remaining}});
    return pruned;
}

std::vector<uint32_t> ExfilIndicators::tracked_pids() const {
    std::shared_lock lock(mu_);
    std::vector<uint32_t> out;
    out.reserve(entries_.size());
    for (const auto& [pid, e] : entries_) out.push_back(pid);
    return out;
}

std::optional<ExfilAlert> ExfilIndicators::check_exfil_confidence(uint32_t pid, std::string process) const {
    ExfilEntry copy;
    {
        std::shared_lock lock(mu_);
        auto it = entries_.find(pid);
        if (it == entries_.end()) return std::nullopt;
        copy = it->second;
    }
    return exfil_alert_of(copy, std::move(process));
}

void ExfilIndicators::put(const ExfilEntry& entry) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(entry.pid, entry);
}

std::optional<ExfilEntry> ExfilIndicators::get(uint32_t pid) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t ExfilIndicators::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace hv::secrets
