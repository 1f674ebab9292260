#include "secrets/exfil.hpp"

#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace hv::secrets {

namespace {

void bump(uint32_t& counter) {
    if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

ExfilIndicators::ExfilIndicators(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

ExfilEntry& ExfilIndicators::touch(uint32_t pid, std::chrono::steady_clock::time_point now) {
    auto [it, made] = entries_.try_emplace(pid);
    if (made) {
        it->second.pid = pid;
        it->second.first_seen = now;
    }
    it->second.last_seen = now;
    return it->second;
}

void ExfilIndicators::record_sensitive_read(uint32_t pid) {
    const auto now = clock_();
    std::unique_lock lk(mu_);
    ExfilEntry& e = touch(pid, now);
    bump(e.sensitive_reads);
    log::debug(kExfilSensitiveRead, {{"pid", pid}, {"reads", e.sensitive_reads}});
}

void ExfilIndicators::record_archive_op(uint32_t pid) {
    const auto now = clock_();
    std::unique_lock lk(mu_);
    ExfilEntry& e = touch(pid, now);
    bump(e.archive_ops);
    log::debug(kExfilArchiveOp, {{"pid", pid}, {"ops", e.archive_ops}});
}

void ExfilIndicators::record_network_send(uint32_t pid, double entropy) {
    const auto now = clock_();
    std::unique_lock lk(mu_);
    ExfilEntry& e = touch(pid, now);
    bump(e.network_sends);
    if (entropy > kHighEntropyThreshold) bump(e.high_entropy_sends);
    log::debug(kExfilNetworkSend, {{"pid", pid},
                                   {"sends", e.network_sends},
                                   {"high_entropy", e.high_entropy_sends},
                                   {"entropy", two_decimals(entropy)}});
}

std::optional<ExfilEntry> ExfilIndicators::entry(uint32_t pid) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

size_t ExfilIndicators::size() const {
    std::shared_lock lk(mu_);
    return entries_.size();
}

std::vector<ExfilEntry> ExfilIndicators::snapshot() const {
    std::shared_lock lk(mu_);
    std::vector<ExfilEntry> out;
    out.reserve(entries_.size());
    for (const auto& [pid, e] : entries_) out.push_back(e);
    return out;
}

}  // namespace hv::secrets
