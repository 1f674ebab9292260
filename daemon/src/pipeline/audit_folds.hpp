#pragma once
// The kernel-event loop's audit entries of findings an agent can repeat at will, folded so that
// the audit log grows with what happened, not with how often:
//
// - A finding of one (session, kind, target) (a shell start-up file written, a privilege
//   escalation run) writes its entry the first time at once. A repeat within 60 s of the key's
//   last entry is only counted; the counted repeats go into one later entry, the payload of the
//   latest of them with "count" (how many findings the entry stands for) at its end, written by
//   the first repeat 60 s or more after the key's last entry, by the sweep once those 60 s are
//   over, or at the close. So a key writes at most one entry a minute.
// - A denial that a session's full escalation list takes without an entry of its own is counted
//   per session: one summary entry per session and minute carries the count and the first and
//   last target, written by the sweep once the minute since the first of them is over, or at the
//   close.
//
// At most kMaxKeys keys and as many sessions are followed; the oldest gives way to a new one and
// has what it counted written first. Any thread; entries are handed to `write` without a lock held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audit/audit.hpp"

namespace hv::pipeline {

inline constexpr std::string_view kEscalationsBeyondCap = "escalations_beyond_cap";

class AuditFolds {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Write = std::function<void(audit::AuditEntryType, audit::TextPayload)>;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr size_t kMaxKeys = 4096;

    // `clock`: the steady clock when empty.
    explicit AuditFolds(Write write, Clock clock = {});

    void finding(std::string_view session, std::string_view kind, std::string_view target, audit::AuditEntryType type,
                 audit::TextPayload payload);
    void beyond_cap(std::string_view session, std::string_view target);
    // Writes what was counted whose minute is over; with `all`, everything counted (the close),
    // and forgets every key.
    void sweep(bool all = false);

    // Keys and sessions followed now (tests and diagnostics).
    size_t keys() const;
    size_t summaries() const;

private:
    using Time = std::chrono::steady_clock::time_point;
    using Pending = std::vector<std::pair<audit::AuditEntryType, audit::TextPayload>>;
    struct Slot {
        Time written;          // of the key's last entry
        uint64_t repeats = 0;  // findings since, not written yet
        audit::AuditEntryType type{};
        audit::TextPayload payload;  // of the latest of them
        std::list<std::string>::iterator at;
    };
    struct Summary {
        Time started;
        uint64_t count = 0;
        std::string first, last;
        std::list<std::string>::iterator at;
    };
    Time now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    static void counted(Slot& slot, Pending& out, uint64_t findings);
    static void summarised(const std::string& session, Summary& s, Pending& out);
    void emit(Pending& out) const;

    Write write_;
    Clock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Slot> slots_;
    std::list<std::string> order_;  // keys by `written`, oldest first
    std::unordered_map<std::string, Summary> summaries_;
    std::list<std::string> summary_order_;  // sessions by `started`, oldest first
};

}  // namespace hv::pipeline
