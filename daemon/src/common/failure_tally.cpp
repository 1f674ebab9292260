#include "common/failure_tally.hpp"

#include "common/log.hpp"

namespace hv {

FailureTally::FailureTally(std::string_view message, log::Level level, Clock::duration interval,
                           std::source_location where)
    : message_(message), level_(level), interval_(interval), where_(where) {}

FailureTally::FailureTally(std::string_view message, std::string_view subject_key, log::Level level,
                           Clock::duration interval, std::source_location where)
    : message_(message), level_(level), interval_(interval), where_(where), subject_key_(subject_key) {}

void FailureTally::failed(const Error& err, std::uint64_t n, std::string_view subject) {
    std::unique_lock lock(mu_);
    unreported_ += n;
    total_ += n;
    failing_ = true;
    last_err_ = err.to_string();
    if (!subject.empty()) last_subject_ = subject;
    const auto now = Clock::now();
    if (last_line_ && now - *last_line_ < interval_) return;
    last_line_ = now;
    report(lock);
}

void FailureTally::succeeded() {
    std::unique_lock lock(mu_);
    failing_ = false;
    if (unreported_ == 0) return;
    last_line_ = Clock::now();
    report(lock);
}

void FailureTally::report(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t n = unreported_;
    unreported_ = 0;
    std::string err = last_err_;
    std::string subject = last_subject_;
    lock.unlock();
    if (subject_key_.empty() || subject.empty())
        log::write_at(level_, message_, {{"failed", n}, {"err", err}}, where_);
    else
        log::write_at(level_, message_, {{"failed", n}, {subject_key_, subject}, {"err", err}}, where_);
}

bool FailureTally::failing() const {
    std::lock_guard lock(mu_);
    return failing_;
}

std::uint64_t FailureTally::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

}  // namespace hv
