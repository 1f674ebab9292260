#pragma once
// Leaked secrets and the workflow of getting each one rotated: pending until a rotation is
// triggered, in progress until it is confirmed, and acknowledged or revoked at any time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "secrets/secret_kind.hpp"

namespace hv::secrets {

enum class SecretSeverity : uint8_t { Critical, High, Medium, Low };
enum class RotationStatus : uint8_t { Pending, InProgress, Rotated, Acknowledged, Revoked };

struct TrackedSecret {
    std::string id;
    SecretKind kind = SecretKind::GenericSecret;
    SecretSeverity severity = SecretSeverity::Low;
    std::string file_path;
    std::uint64_t line_number = 0;
    std::string masked;
    RotationStatus status = RotationStatus::Pending;
    time::Timestamp detected_at{};
    time::Timestamp last_seen_at{};
    std::optional<time::Timestamp> rotation_triggered_at;
    std::optional<std::string> rotation_by;
    std::optional<time::Timestamp> rotated_at;
    std::optional<std::string> notes;

    bool operator==(const TrackedSecret&) const = default;
};

struct RotationSummary {
    std::uint64_t total = 0;
    std::uint64_t pending = 0;
    std::uint64_t in_progress = 0;
    std::uint64_t rotated = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t revoked = 0;
    std::uint64_t overdue = 0;
    std::uint64_t critical = 0;
    std::uint64_t high = 0;
    std::uint64_t medium = 0;
    std::uint64_t low = 0;
};

// Open (pending or in progress) and older, in whole days, than its severity allows:
// more than 0 days for CRITICAL, 90 for HIGH, 180 for MEDIUM, 365 for LOW.
bool is_overdue(const TrackedSecret& s, time::Timestamp now);

// The tracked secrets by id behind one short lock; in memory only.
class RotationStore {
public:
    using Clock = std::function<time::Timestamp()>;

    explicit RotationStore(Clock clock = &time::now) : clock_(std::move(clock)) {}

    // Copies sorted by severity (CRITICAL first), then newest `detected_at` first; stable, so
    // secrets equal in both keep the id order. Only those in `status` when one is given.
    std::vector<TrackedSecret> list(std::optional<RotationStatus> status = std::nullopt) const;
    RotationSummary summary() const;
    // The overdue secrets of the unfiltered list, in its order.
    std::vector<TrackedSecret> overdue() const;
    // Keeps the overdue secrets of `listed` in their order.
    static std::vector<TrackedSecret> overdue(std::vector<TrackedSecret> listed, time::Timestamp now);

    // Each action answers false, changing nothing, for an unknown id or a state it does not apply to.
    bool trigger_rotation(std::string_view id, std::string_view triggered_by);  // from pending
    bool confirm_rotated(std::string_view id, std::optional<std::string> notes);  // from pending or in progress
    bool acknowledge(std::string_view id, std::optional<std::string> notes);      // from any state
    bool revoke(std::string_view id, std::optional<std::string> notes);           // from any state; severity becomes CRITICAL

    // Tests only: no route or request adds a secret.
    void insert(TrackedSecret secret);

private:
    Clock clock_;
    mutable std::mutex mu_;
    std::map<std::string, TrackedSecret, std::less<>> secrets_;
};

}  // namespace hv::secrets

namespace hv::json {
template <>
struct Enum<hv::secrets::SecretSeverity> {
    static constexpr std::array<std::string_view, 4> names = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
};
template <>
struct Enum<hv::secrets::RotationStatus> {
    static constexpr std::array<std::string_view, 5> names = {"pending", "in_progress", "rotated", "acknowledged", "revoked"};
};
template <>
struct Record<hv::secrets::TrackedSecret> {
    using T = hv::secrets::TrackedSecret;
    static constexpr std::string_view name = "TrackedSecret";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("kind", &T::kind), field("severity", &T::severity), field("file_path", &T::file_path),
        field("line_number", &T::line_number), field("masked", &T::masked), field("status", &T::status),
        field("detected_at", &T::detected_at), field("last_seen_at", &T::last_seen_at),
        field("rotation_triggered_at", &T::rotation_triggered_at), field("rotation_by", &T::rotation_by),
        field("rotated_at", &T::rotated_at), field("notes", &T::notes));
};
template <>
struct Record<hv::secrets::RotationSummary> {
    using T = hv::secrets::RotationSummary;
    static constexpr std::string_view name = "RotationSummary";
    static constexpr auto fields = std::make_tuple(
        field("total", &T::total), field("pending", &T::pending), field("in_progress", &T::in_progress),
        field("rotated", &T::rotated), field("acknowledged", &T::acknowledged), field("revoked", &T::revoked),
        field("overdue", &T::overdue), field("critical", &T::critical), field("high", &T::high),
        field("medium", &T::medium), field("low", &T::low));
};
}  // namespace hv::json
