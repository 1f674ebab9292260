#include "secrets/rotation.hpp"

#include <algorithm>

namespace hv::secrets {

namespace {

constexpr std::array<std::int64_t, 4> kPeriodDays = {0, 90, 180, 365};  // by severity
constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_open(RotationStatus s) { return s == RotationStatus::Pending || s == RotationStatus::InProgress; }

}  // namespace

bool is_overdue(const TrackedSecret& s, time::Timestamp now) {
    if (!is_open(s.status)) return false;
    // Whole seconds and then whole days, both truncated toward zero.
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.detected_at).count();
    const std::int64_t days = secs / kSecondsPerDay;
    return days > kPeriodDays[static_cast<std::size_t>(s.severity)];
}

std::vector<TrackedSecret> RotationStore::list(std::optional<RotationStatus> status) const {
    std::lock_guard lk(mu_);
    std::vector<TrackedSecret> out;
    out.reserve(secrets_.size());
    for (const auto& [id, s] : secrets_)
        if (!status || s.status == *status) out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [](const TrackedSecret& a, const TrackedSecret& b) {
        if (a.severity != b.severity) return a.severity < b.severity;
        return a.detected_at > b.detected_at;
    });
    return out;
}

std::vector<TrackedSecret> RotationStore::overdue(std::vector<TrackedSecret> listed, time::Timestamp now) {
    std::erase_if(listed, [&](const TrackedSecret& s) { return !is_overdue(s, now); });
    return listed;
}

std::vector<TrackedSecret> RotationStore::overdue() const { return overdue(list(), clock_()); }

RotationSummary RotationStore::summary() const {
    const time::Timestamp now = clock_();
    std::lock_guard lk(mu_);
    RotationSummary r;
    r.total = secrets_.size();
    for (const auto& [id, s] : secrets_) {
        switch (s.status) {
            case RotationStatus::Pending: ++r.pending; break;
            case RotationStatus::InProgress: ++r.in_progress; break;
            case RotationStatus::Rotated: ++r.rotated; break;
            case RotationStatus::Acknowledged: ++r.acknowledged; break;
            case RotationStatus::Revoked: ++r.revoked; break;
        }
        switch (s.severity) {
            case SecretSeverity::Critical: ++r.critical; break;
            case SecretSeverity::High: ++r.high; break;
            case SecretSeverity::Medium: ++r.medium; break;
            case SecretSeverity::Low: ++r.low; break;
        }
        if (is_overdue(s, now)) ++r.overdue;
    }
    return r;
}

bool RotationStore::trigger_rotation(std::string_view id, std::string_view triggered_by) {
    const time::Timestamp now = clock_();
    std::lock_guard lk(mu_);
    auto it = secrets_.find(id);
    if (it == secrets_.end() || it->second.status != RotationStatus::Pending) return false;
    it->second.status = RotationStatus::InProgress;
    it->second.rotation_triggered_at = now;
    it->second.rotation_by = std::string(triggered_by);
    return true;
}

bool RotationStore::confirm_rotated(std::string_view id, std::optional<std::string> notes) {
    const time::Timestamp now = clock_();
    std::lock_guard lk(mu_);
    auto it = secrets_.find(id);
    if (it == secrets_.end() || !is_open(it->second.status)) return false;
    it->second.status = RotationStatus::Rotated;
    it->second.rotated_at = now;
    if (notes) it->second.notes = std::move(notes);
    return true;
}

bool RotationStore::acknowledge(std::string_view id, std::optional<std::string> notes) {
    std::lock_guard lk(mu_);
    auto it = secrets_.find(id);
    if (it == secrets_.end()) return false;
    it->second.status = RotationStatus::Acknowledged;
    if (notes) it->second.notes = std::move(notes);
    return true;
}

bool RotationStore::revoke(std::string_view id, std::optional<std::string> notes) {
    std::lock_guard lk(mu_);
    auto it = secrets_.find(id);
    if (it == secrets_.end()) return false;
    it->second.status = RotationStatus::Revoked;
    it->second.severity = SecretSeverity::Critical;
    if (notes) it->second.notes = std::move(notes);
    return true;
}

void RotationStore::insert(TrackedSecret secret) {
    std::lock_guard lk(mu_);
    std::string id = secret.id;
    secrets_.insert_or_assign(std::move(id), std::move(secret));
}

}  // namespace hv::secrets
