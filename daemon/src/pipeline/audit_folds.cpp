#include "pipeline/audit_folds.hpp"

namespace hv::pipeline {

AuditFolds::AuditFolds(Write write, Clock clock) : write_(std::move(write)), clock_(std::move(clock)) {}

void AuditFolds::counted(Slot& slot, Pending& out, uint64_t findings) {
    audit::TextPayload payload = std::move(slot.payload);
    payload.add_uint("count", findings);
    out.emplace_back(slot.type, std::move(payload));
    slot.payload = audit::TextPayload();
    slot.repeats = 0;
}

void AuditFolds::summarised(const std::string& session, Summary& s, Pending& out) {
    audit::TextPayload p;
    p.add("event", kEscalationsBeyondCap);
    p.add("session_id", session);
    p.add_uint("count", s.count);
    p.add("first_target", s.first);
    p.add("last_target", s.last);
    out.emplace_back(audit::AuditEntryType::EscalationRequested, std::move(p));
}

void AuditFolds::emit(Pending& out) const {
    for (auto& [type, payload] : out) write_(type, std::move(payload));
}

void AuditFolds::finding(std::string_view session, std::string_view kind, std::string_view target,
                         audit::AuditEntryType type, audit::TextPayload payload) {
    std::string key;
    key.reserve(session.size() + kind.size() + target.size() + 2);
    key.append(session).push_back('\x1f');
    key.append(kind).push_back('\x1f');
    key.append(target);
    Pending out;
    {
        std::lock_guard lock(mu_);
        const Time t = now();
        auto it = slots_.find(key);
        if (it == slots_.end()) {
            if (slots_.size() >= kMaxKeys) {
                auto oldest = slots_.find(order_.front());
                if (oldest->second.repeats > 0) counted(oldest->second, out, oldest->second.repeats);
                slots_.erase(oldest);
                order_.pop_front();
            }
            order_.push_back(key);
            Slot& slot = slots_[std::move(key)];
            slot.written = t;
            slot.at = std::prev(order_.end());
            out.emplace_back(type, std::move(payload));
        } else if (Slot& slot = it->second; t - slot.written >= kWindow) {
            if (slot.repeats > 0) {
                slot.type = type;
                slot.payload = std::move(payload);
                counted(slot, out, slot.repeats + 1);
            } else {
                out.emplace_back(type, std::move(payload));
            }
            slot.written = t;
            order_.splice(order_.end(), order_, slot.at);
        } else {
            ++slot.repeats;
            slot.type = type;
            slot.payload = std::move(payload);
        }
    }
    emit(out);
}

void AuditFolds::beyond_cap(std::string_view session, std::string_view target) {
    Pending out;
    {
        std::lock_guard lock(mu_);
        auto it = summaries_.find(std::string(session));
        if (it == summaries_.end()) {
            if (summaries_.size() >= kMaxKeys) {
                auto oldest = summaries_.find(summary_order_.front());
                summarised(oldest->first, oldest->second, out);
                summaries_.erase(oldest);
                summary_order_.pop_front();
            }
            summary_order_.emplace_back(session);
            it = summaries_.try_emplace(std::string(session)).first;
            it->second.started = now();
            it->second.first = std::string(target);
            it->second.at = std::prev(summary_order_.end());
        }
        ++it->second.count;
        it->second.last = std::string(target);
    }
    emit(out);
}

void AuditFolds::sweep(bool all) {
    Pending out;
    {
        std::lock_guard lock(mu_);
        const Time t = now();
        while (!order_.empty()) {
            auto it = slots_.find(order_.front());
            Slot& slot = it->second;
            if (!all && t - slot.written < kWindow) break;
            if (slot.repeats == 0 || all) {
                if (slot.repeats > 0) counted(slot, out, slot.repeats);
                slots_.erase(it);
                order_.pop_front();
                continue;
            }
            counted(slot, out, slot.repeats);
            slot.written = t;
            order_.splice(order_.end(), order_, slot.at);
        }
        while (!summary_order_.empty()) {
            auto it = summaries_.find(summary_order_.front());
            if (!all && t - it->second.started < kWindow) break;
            summarised(it->first, it->second, out);
            summaries_.erase(it);
            summary_order_.pop_front();
        }
    }
    emit(out);
}

size_t AuditFolds::keys() const {
    std::lock_guard lock(mu_);
    return slots_.size();
}

size_t AuditFolds::summaries() const {
    std::lock_guard lock(mu_);
    return summaries_.size();
}

}  // namespace hv::pipeline
