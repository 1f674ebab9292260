#include "common/listener_slots.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace hv::listener {

namespace {

constexpr std::int64_t kWarnIntervalSecs = 60;

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Slot::Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) { o.owner_.reset(); }

Slot& Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        id_ = o.id_;
        o.owner_.reset();
    }
    return *this;
}

void Slot::set_waiting(bool waiting) {
    if (owner_) owner_->set_waiting(id_, waiting);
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
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.waiting && (!uid || e.uid == uid); });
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
            if (auto it = oldest_waiting(std::nullopt); it != entries_.end()) freed = it;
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
            entries_.push_back(Entry{id, uid, true, std::move(cut)});
            by_id_.emplace(id, std::prev(entries_.end()));
            if (uid) ++per_uid_[*uid];
            a.slot = Slot(shared_from_this(), id);
        }
    }
    if (victim) victim();
    return a;
}

void Slots::set_waiting(std::uint64_t id, bool waiting) {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(id); it != by_id_.end()) it->second->waiting = waiting;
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
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.waiting; }));
}

std::uint64_t Slots::evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
}

}  // namespace hv::listener
