// The slots of a listener: the capacity, the half share of a uid, and which connection gives its
// slot to a newcomer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/listener_slots.hpp"
#include "common/log.hpp"

namespace {

using hv::listener::Slot;
using hv::listener::Slots;

constexpr std::uint32_t kDaemon = 500;  // the daemon's own uid in these cases
constexpr std::uint32_t kA = 1000;
constexpr std::uint32_t kB = 1001;
constexpr std::size_t kCap = 4;  // a share of 2

// One step on connection `conn`: admitted (the next number), marked busy or waiting, or released.
struct Step {
    enum Op { Admit, Busy, Waiting, Release } op;
    int conn;
    std::optional<std::uint32_t> uid = std::nullopt;
    // For Admit: whether it gets a slot, and whose slot it takes (-1: none).
    bool admitted = true;
    int evicts = -1;
};

Step admit(int conn, std::optional<std::uint32_t> uid, bool admitted = true, int evicts = -1) {
    return {Step::Admit, conn, uid, admitted, evicts};
}
Step busy(int conn) { return {Step::Busy, conn}; }
Step waiting(int conn) { return {Step::Waiting, conn}; }
Step release(int conn) { return {Step::Release, conn}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(ListenerSlots, WhoGivesWayToANewcomer) {
    const std::vector<Case> cases = {
        {"under both bounds nobody is evicted",
         {admit(0, 0u), admit(1, kA), admit(2, kB), admit(3, std::nullopt)}},
        {"at the capacity the oldest waiting connection is evicted, a busy one is kept",
         {admit(0, 0u), busy(0), admit(1, 0u), admit(2, kDaemon), admit(3, kDaemon), admit(4, 0u, true, 1)}},
        {"at the capacity the uid holding the most slots gives way, not an older connection of another",
         {admit(0, 0u), admit(1, kA), admit(2, kA), admit(3, kB), admit(4, kB, true, 1), admit(5, 0u, true, 3)}},
        {"at the capacity a busy largest holder is passed over for the next largest",
         {admit(0, kB), admit(1, kA), busy(1), admit(2, kA), busy(2), admit(3, 0u), admit(4, 0u, true, 0)}},
        {"the connection that has waited longest gives way, not the oldest",
         {admit(0, 0u), busy(0), admit(1, 0u), admit(2, 0u), admit(3, 0u), waiting(0), waiting(1), admit(4, 0u, true, 2)}},
        {"at the capacity with every connection busy the newcomer is refused",
         {admit(0, 0u), busy(0), admit(1, 0u), busy(1), admit(2, 0u), busy(2), admit(3, 0u), busy(3),
          admit(4, 0u, false)}},
        {"a connection idle between requests may be evicted again",
         {admit(0, 0u), busy(0), waiting(0), admit(1, 0u), busy(1), admit(2, 0u), busy(2), admit(3, 0u), busy(3),
          admit(4, kA, true, 0)}},
        {"a uid at its share gives way to its own newcomer, though slots are free",
         {admit(0, kA), admit(1, kA), admit(2, kA, true, 0), admit(3, kA, true, 1)}},
        {"a uid at its share with its connections busy is refused, others are not",
         {admit(0, kA), busy(0), admit(1, kA), busy(1), admit(2, kA, false), admit(3, kB)}},
        {"a uid's share takes nothing from another uid",
         {admit(0, kB), admit(1, kA), admit(2, kA), admit(3, kA, true, 1)}},
        {"root and the daemon's own uid may hold every slot",
         {admit(0, 0u), admit(1, 0u), admit(2, kDaemon), admit(3, kDaemon)}},
        {"a peer of unknown uid counts towards the capacity only",
         {admit(0, std::nullopt), admit(1, std::nullopt), admit(2, std::nullopt), admit(3, std::nullopt),
          admit(4, std::nullopt, true, 0)}},
        {"a released slot is free again; releasing an evicted one frees nothing",
         {admit(0, 0u), admit(1, 0u), admit(2, 0u), admit(3, 0u), admit(4, 0u, true, 0), release(0),
          admit(5, 0u, true, 1), release(2), admit(6, 0u)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slots = Slots::create(kCap, {0, kDaemon});
        std::vector<Slot> held(16);
        std::vector<int> cut(16, 0);
        std::uint64_t evictions = 0;
        int warnings = 0;
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Step::Admit: {
                    std::vector<int> before = cut;
                    auto a = slots->admit(s.uid, [&cut, n = s.conn] { ++cut[n]; });
                    EXPECT_EQ(static_cast<bool>(a.slot), s.admitted) << "connection " << s.conn;
                    EXPECT_EQ(a.at_limit, !s.admitted || s.evicts >= 0) << "connection " << s.conn;
                    warnings += a.warn;
                    for (int i = 0; i < static_cast<int>(cut.size()); ++i)
                        EXPECT_EQ(cut[i] - before[i], i == s.evicts ? 1 : 0) << "connection " << s.conn << " cut " << i;
                    if (s.evicts >= 0) ++evictions;
                    held[s.conn] = std::move(a.slot);
                    break;
                }
                case Step::Busy:
                    held[s.conn].set_waiting(false);
                    break;
                case Step::Waiting:
                    held[s.conn].set_waiting(true);
                    break;
                case Step::Release:
                    held[s.conn].release();
                    break;
            }
        }
        EXPECT_EQ(slots->evicted(), evictions);
        EXPECT_LE(warnings, 1);  // at most one a minute
        EXPECT_LE(slots->open(), kCap);
    }
}

TEST(ListenerSlots, ShareIsHalfTheCapacityAndAtLeastOne) {
    for (auto [cap, share] : {std::pair{1024u, 512u}, std::pair{256u, 128u}, std::pair{3u, 1u}, std::pair{1u, 1u}})
        EXPECT_EQ(Slots::create(cap, {})->share(), share) << cap;
}

TEST(ListenerSlots, ASlotGoesWithItsHolder) {
    auto slots = Slots::create(2, {});
    {
        auto a = slots->admit(std::nullopt, [] {});
        Slot moved = std::move(a.slot);
        EXPECT_FALSE(a.slot);
        EXPECT_EQ(slots->open(), 1u);
    }
    EXPECT_EQ(slots->open(), 0u);
}

}  // namespace

namespace {

using hv::listener::CapNeed;
using hv::listener::fit_caps;

// Caps times descriptors per connection, plus the reserve and what is open, under the limit; the
// gateway and the proxy (one group) count as the larger of the two.
TEST(ListenerCaps, FitUnderTheOpenFileLimit) {
    const std::vector<CapNeed> needs = {{"api", 1024, 1}, {"gateway", 256, 2, 0}, {"proxy", 1024, 2, 0}};
    struct Case {
        const char* what;
        std::uint64_t limit, open_now;
        std::vector<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {"room for all", 1 << 20, 20, {1024, 256, 1024}},
        {"exactly room", 3072 + 256 + 10, 10, {1024, 256, 1024}},
        {"1,024 descriptors", 1024, 24, {248, 62, 248}},
        {"nothing left", 200, 10, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        const auto caps = fit_caps(needs, c.limit, c.open_now);
        EXPECT_EQ(caps, c.want) << c.what;
        std::uint64_t used = caps[0] + std::max(caps[1] * 2, caps[2] * 2);
        if (c.limit > 400) {
            EXPECT_LE(used + hv::listener::kDescriptorReserve + c.open_now, c.limit) << c.what;
        }
    }
}

// A lowered cap is taken with one WARN naming the listener; one that was not lowered is as wanted.
TEST(ListenerCaps, ALoweredCapIsWarnedOfOnce) {
    hv::log::Capture cap(true);
    hv::listener::set_daemon_caps({{"test listener", 100}, {"roomy listener", 50}}, 1024);
    EXPECT_EQ(hv::listener::daemon_cap("test listener", 1024), 100u);
    EXPECT_EQ(hv::listener::daemon_cap("test listener", 1024), 100u);
    EXPECT_EQ(hv::listener::daemon_cap("roomy listener", 50), 50u);
    EXPECT_EQ(hv::listener::daemon_cap("unknown listener", 7), 7u);
    const auto warned = cap.find("listener cap lowered to fit the open-file limit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, hv::log::Level::Warn);
    EXPECT_EQ(*warned[0].field("listener"), "test listener");
    EXPECT_EQ(*warned[0].field("cap"), "100");
    EXPECT_EQ(*warned[0].field("limit"), "1024");
    hv::listener::set_daemon_caps({}, 0);
}

// Cut connections still count as open until they go: past the capacity and its margin of an
// eighth (at least 8) the accept loop has no room, however many slots are free.
TEST(ListenerSlots, ConnectionsCutButNotYetClosedLeaveNoRoomToAccept) {
    for (const auto& [capacity, margin] : {std::pair<std::size_t, std::size_t>{16, 8}, {200, 25}}) {
        auto slots = hv::listener::Slots::create(capacity, {});
        std::vector<hv::listener::Opened> open;
        std::vector<hv::listener::Slot> held;
        for (std::size_t i = 0; i < capacity + margin; ++i) {
            ASSERT_TRUE(slots->room_to_accept()) << capacity << " at " << i;
            open.push_back(slots->opened());
            // Every newcomer past the capacity takes the oldest one's slot: its object stays.
            auto a = slots->admit(std::nullopt, [] {});
            ASSERT_TRUE(a.slot);
            held.push_back(std::move(a.slot));
        }
        EXPECT_EQ(slots->open(), capacity);
        EXPECT_FALSE(slots->room_to_accept()) << capacity;
        open.erase(open.begin());  // one of the cut ones has closed
        EXPECT_TRUE(slots->room_to_accept()) << capacity;
    }
}

// A bound's WARN: at most one a minute, and it carries every occurrence since the last one.
TEST(CountedWarn, OneLineAMinuteCarriesTheCount) {
    hv::CountedWarn w;
    std::uint64_t n = 0;
    EXPECT_TRUE(w.note(n));
    EXPECT_EQ(n, 1u);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(w.note(n));
    EXPECT_EQ(w.total(), 10u);
}

}  // namespace
