#include "common/listener_slots.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"

namespace hv::listener {

namespace {

constexpr std::int64_t kWarnIntervalSecs = 60;

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Slot::Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_), waiting_(std::move(o.waiting_)) {
    o.owner_.reset();
}

Slot& Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        id_ = o.id_;
        waiting_ = std::move(o.waiting_);
        o.owner_.reset();
    }
    return *this;
}

void Slot::release() {
    if (!owner_) return;
    owner_->release(id_);
    owner_.reset();
}

Slots::Slots(std::size_t capacity, std::vector<std::uint32_t> exempt_uids)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      share_(std::max<std::size_t>(capacity_ / 2, 1)),
      exempt_(std::move(exempt_uids)) {}

std::shared_ptr<Slots> Slots::create(std::size_t capacity, std::vector<std::uint32_t> exempt_uids) {
    return std::make_shared<Slots>(capacity, std::move(exempt_uids));
}

std::vector<std::uint32_t> Slots::daemon_uids() { return {0, static_cast<std::uint32_t>(::geteuid())}; }

bool Slots::exempt(std::uint32_t uid) const { return std::find(exempt_.begin(), exempt_.end(), uid) != exempt_.end(); }

Slots::Entries::iterator Slots::oldest_waiting(std::optional<std::uint32_t> uid) {
    auto best = entries_.end();
    std::int64_t best_since = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->waiting->waiting() || (uid && it->uid != uid)) continue;
        if (const std::int64_t since = it->waiting->since(); best == entries_.end() || since < best_since) {
            best = it;
            best_since = since;
        }
    }
    return best;
}

Slots::Entries::iterator Slots::largest_holders_oldest_waiting() {
    std::size_t unknown = 0;
    for (const Entry& e : entries_) unknown += !e.uid;
    const auto holding = [&](const Entry& e) {
        if (!e.uid) return unknown;
        const auto u = per_uid_.find(*e.uid);
        return u == per_uid_.end() ? std::size_t{0} : u->second;
    };
    auto best = entries_.end();
    std::size_t best_holding = 0;
    std::int64_t best_since = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->waiting->waiting()) continue;
        const std::size_t h = holding(*it);
        const std::int64_t since = it->waiting->since();
        if (best == entries_.end() || h > best_holding || (h == best_holding && since < best_since)) {
            best = it;
            best_holding = h;
            best_since = since;
        }
    }
    return best;
}

void Slots::erase(Entries::iterator it) {
    if (it->uid)
        if (auto u = per_uid_.find(*it->uid); u != per_uid_.end() && --u->second == 0) per_uid_.erase(u);
    by_id_.erase(it->id);
    entries_.erase(it);
}

Admission Slots::admit(std::optional<std::uint32_t> uid, Cut cut) {
    Admission a;
    Cut victim;
    {
        std::lock_guard lock(mu_);
        const bool limited = uid && !exempt(*uid);
        const auto held = [&] {
            auto u = per_uid_.find(*uid);
            return u == per_uid_.end() ? std::size_t{0} : u->second;
        };
        std::optional<Entries::iterator> freed;
        if (limited && held() >= share_) {
            a.at_limit = true;
            if (auto it = oldest_waiting(uid); it != entries_.end()) freed = it;
        } else if (entries_.size() >= capacity_) {
            a.at_limit = true;
            if (auto it = largest_holders_oldest_waiting(); it != entries_.end()) freed = it;
        }
        if (a.at_limit) {
            const auto now = steady_seconds();
            if (!warned_at_ || now - *warned_at_ >= kWarnIntervalSecs) {
                warned_at_ = now;
                a.warn = true;
            }
        }
        if (freed) {
            victim = std::move((*freed)->cut);
            erase(*freed);
            ++evicted_;
        }
        if (!a.at_limit || freed) {
            const std::uint64_t id = next_id_++;
            auto waiting = std::make_shared<WaitFlag>();
            entries_.push_back(Entry{id, uid, waiting, std::move(cut)});
            by_id_.emplace(id, std::prev(entries_.end()));
            if (uid) ++per_uid_[*uid];
            a.slot = Slot(shared_from_this(), id, std::move(waiting));
        }
    }
    if (victim) victim();
    return a;
}

void Slots::release(std::uint64_t id) {
    Cut dropped;  // destroyed after the lock: it may hold the last reference to its connection
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(id); it != by_id_.end()) {
        dropped = std::move(it->second->cut);
        erase(it->second);
    }
}

std::size_t Slots::open() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t Slots::waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.waiting->waiting(); }));
}

std::uint64_t Slots::evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
}

std::vector<std::size_t> fit_caps(const std::vector<CapNeed>& needs, std::uint64_t limit, std::uint64_t open_now) {
    std::vector<std::size_t> caps;
    for (const auto& n : needs) caps.push_back(std::max<std::size_t>(n.cap, 1));
    // Descriptors the listeners may hold: each group counts as its largest member.
    std::unordered_map<int, std::uint64_t> group_need;
    std::uint64_t need = 0;
    for (const auto& n : needs) {
        const std::uint64_t d = static_cast<std::uint64_t>(std::max<std::size_t>(n.cap, 1)) *
                                std::max<std::size_t>(n.descriptors_per_connection, 1);
        if (n.exclusive_group < 0) need += d;
        else group_need[n.exclusive_group] = std::max(group_need[n.exclusive_group], d);
    }
    for (const auto& [g, d] : group_need) need += d;
    const std::uint64_t taken = open_now + kDescriptorReserve;
    const std::uint64_t room = limit > taken ? limit - taken : 0;
    if (need <= room || need == 0) return caps;
    for (std::size_t i = 0; i < needs.size(); ++i)
        caps[i] = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<long double>(caps[i]) * room / need));
    return caps;
}

namespace {

struct DaemonCaps {
    std::mutex mu;
    std::vector<std::pair<std::string, std::size_t>> caps;
    std::vector<std::string> warned;
    std::uint64_t limit = 0;
};

DaemonCaps& daemon_caps() {
    static DaemonCaps c;
    return c;
}

}  // namespace

void set_daemon_caps(std::vector<std::pair<std::string, std::size_t>> caps, std::uint64_t limit) {
    auto& c = daemon_caps();
    std::lock_guard lock(c.mu);
    c.caps = std::move(caps);
    c.limit = limit;
}

std::size_t daemon_cap(std::string_view listener, std::size_t wanted) {
    auto& c = daemon_caps();
    std::size_t cap = wanted;
    bool warn = false;
    std::uint64_t limit = 0;
    {
        std::lock_guard lock(c.mu);
        for (const auto& [name, fitted] : c.caps)
            if (name == listener && fitted < wanted) cap = fitted;
        if (cap < wanted && std::find(c.warned.begin(), c.warned.end(), listener) == c.warned.end()) {
            c.warned.emplace_back(listener);
            warn = true;
        }
        limit = c.limit;
    }
    if (warn)
        log::warn("listener cap lowered to fit the open-file limit",
                  {{"listener", listener}, {"cap", cap}, {"wanted", wanted}, {"limit", limit}});
    return cap;
}

}  // namespace hv::listener
