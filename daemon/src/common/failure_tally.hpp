#pragma once
// Failures of one kind of store write that would otherwise each log a line (a full disk fails
// every event): they are counted, and one WARN at most every `interval` says how many failed since
// the last such line (`failed`) and the latest cause (`err`). The count that is left when writes
// succeed again is reported then, so no failure goes unsaid. (WARN unless another level is named.) failing() is true from a failure to
// the next success: health shows it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"

namespace hv {

class FailureTally {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

    explicit FailureTally(std::string_view message, log::Level level = log::Level::Warn,
                          Clock::duration interval = kDefaultInterval,
                          std::source_location where = std::source_location::current());
    FailureTally(std::string_view message, std::string_view subject_key, log::Level level = log::Level::Warn,
                 Clock::duration interval = kDefaultInterval,
                 std::source_location where = std::source_location::current());
    FailureTally(const FailureTally&) = delete;
    FailureTally& operator=(const FailureTally&) = delete;

    // Counts `n` failures with their cause; logs the WARN when none was logged within the interval.
    // `subject` (what failed to be written, a session id say) goes in the line as `subject_key`
    // when the tally was given one: the latest subject.
    void failed(const Error& err, std::uint64_t n = 1, std::string_view subject = {});
    // A write succeeded: failing() turns false, and the failures not yet reported are.
    void succeeded();
    bool failing() const;
    // Failures counted since the start.
    std::uint64_t total() const;

private:
    void report(std::unique_lock<std::mutex>& lock);

    std::string message_;
    log::Level level_;
    Clock::duration interval_;
    std::source_location where_;
    mutable std::mutex mu_;
    std::uint64_t unreported_ = 0;
    std::uint64_t total_ = 0;
    bool failing_ = false;
    std::optional<Clock::time_point> last_line_;
    std::string last_err_;
    std::string subject_key_;
    std::string last_subject_;
};

}  // namespace hv
