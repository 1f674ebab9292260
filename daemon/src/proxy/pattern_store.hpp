#pragma once
// The store of the signed pattern feed: compiled injection and response-filter patterns, threat
// indicators, the feed version and the time of the last update. It starts empty; only the
// pattern reloader writes it. Each value has a lock of its own, taken only to copy or replace
// the value, so a reader sees every value whole, but one that reads several values during a
// swap may find new lists beside the old feed version, or the reverse.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "proxy/patterns.hpp"

namespace hv::proxy {

// One indicator of compromise from the feed; the daemon keeps and serves the texts unread.
struct IocEntry {
    std::string ioc_type;
    std::string value;
    std::string category;
    std::string severity;
    std::optional<std::string> description;
    std::optional<std::string> source;
    std::optional<std::string> first_seen;
    bool operator==(const IocEntry&) const = default;
};

inline constexpr std::string_view kInjectionReloaded = "Injection patterns hot-reloaded";
inline constexpr std::string_view kResponseReloaded = "Response filter patterns hot-reloaded";
inline constexpr std::string_view kIocsReloaded = "Threat intel IOCs hot-reloaded";

class PatternStore {
public:
    using InjectionList = std::vector<InjectionPattern>;
    using ResponseList = std::vector<FilterPattern>;

    // Empty lists, no feed version, no last update.
    PatternStore() = default;
    PatternStore(const PatternStore&) = delete;
    PatternStore& operator=(const PatternStore&) = delete;

    // Each replaces its whole list (also by an empty one), then logs the new length
    // (`count`); the indicators only when there are some.
    void update_injection(InjectionList list);
    void update_response(ResponseList list);
    void update_iocs(std::vector<IocEntry> list);
    // `last_update` becomes now (RFC 3339, "+00:00"), then `feed_version` a copy of `published_at`.
    void set_metadata(std::string_view published_at);

    std::vector<IocEntry> iocs() const;
    std::shared_ptr<const InjectionList> injection_patterns() const;
    std::shared_ptr<const ResponseList> response_patterns() const;
    std::optional<std::string> feed_version() const;
    std::optional<std::string> last_update() const;

private:
    template <class T>
    struct Guarded {
        Guarded() = default;
        explicit Guarded(T v) : value(std::move(v)) {}
        mutable std::shared_mutex mu;
        T value{};
        T get() const {
            std::shared_lock lk(mu);
            return value;
        }
        // The old value is freed after the lock is released.
        void set(T v) {
            {
                std::unique_lock lk(mu);
                std::swap(value, v);
            }
        }
    };

    // Writers take these one at a time, in this order, never two at once.
    Guarded<std::shared_ptr<const InjectionList>> injection_{std::make_shared<const InjectionList>()};
    Guarded<std::shared_ptr<const ResponseList>> response_{std::make_shared<const ResponseList>()};
    Guarded<std::vector<IocEntry>> iocs_;
    Guarded<std::optional<std::string>> last_update_;
    Guarded<std::optional<std::string>> feed_version_;
};

}  // namespace hv::proxy

// Read strictly from the feed; written with all seven members, an absent one as null.
template <>
struct hv::json::Record<hv::proxy::IocEntry> {
    using T = hv::proxy::IocEntry;
    static constexpr std::string_view name = "IocEntry";
    static constexpr auto fields = std::make_tuple(
        field("ioc_type", &T::ioc_type), field("value", &T::value), field("category", &T::category),
        field("severity", &T::severity), field("description", &T::description), field("source", &T::source),
        field("first_seen", &T::first_seen));
};
