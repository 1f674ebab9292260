// Grouped event appends: seen by every read at once, the stored-event cap exact across batches,
// and the synchronous append ordered after the grouped ones.
#include <gtest/gtest.h>

#include "session/store.hpp"
#include "support/temp.hpp"

namespace hv::session {
namespace {

SecurityEvent grouped_event(int i) {
    SecurityEvent e;
    e.id = "g-" + std::to_string(i);
    e.pid = 77;
    e.process = "claude";
    e.target = "/tmp/" + std::to_string(i);
    e.timestamp = time::from_unix_nanos(1'700'000'000'000'000'000 + i);
    return e;
}

std::shared_ptr<SessionStore> grouped_store(const test::TempDir& dir) {
    auto s = SessionStore::open(dir.path() / "s");
    EXPECT_TRUE(s.has_value());
    auto session = Session::make("s1", AgentType(AgentType::Kind::Claude), "claude", {}, std::nullopt);
    session.state = SessionState::Active;
    EXPECT_TRUE((*s)->create(session));
    return *s;
}

TEST(GroupedAppend, ReadsSeeEarlierAppends) {
    test::TempDir dir("hv-grouped");
    auto store = grouped_store(dir);
    for (int i = 0; i < 3; ++i) store->append_event_grouped("s1", grouped_event(i));
    auto s = store->get("s1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->event_count, 3u);
    EXPECT_EQ(s->last_event_at, grouped_event(2).timestamp);
    EXPECT_EQ(store->list().front().event_count, 3u);
    // The synchronous append comes after them, and both kinds are stored.
    ASSERT_TRUE(store->append_event("s1", grouped_event(3)));
    auto events = store->get_events("s1");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.front().id, "g-3");
    EXPECT_EQ(store->get("s1")->event_count, 4u);
    // An unknown session gains nothing.
    store->append_event_grouped("nope", grouped_event(9));
    store->flush_events();
    EXPECT_FALSE(store->get("nope"));
}

TEST(GroupedAppend, CapStaysExactAndSurvivesReopen) {
    test::TempDir dir("hv-grouped");
    {
        auto store = grouped_store(dir);
        for (int i = 0; i < 10'005; ++i) store->append_event_grouped("s1", grouped_event(i));
        // Whatever is still grouped is committed when the store closes.
    }
    auto again = SessionStore::open(dir.path() / "s");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->get("s1")->event_count, 10'005u);
    EXPECT_EQ((*again)->get_events("s1").size(), 10'000u);
    (*again)->append_event_grouped("s1", grouped_event(20'000));
    (*again)->flush_events();
    EXPECT_EQ((*again)->events_over_cap(), 1u);
    EXPECT_EQ((*again)->get_events("s1").size(), 10'000u);
}

}  // namespace
}  // namespace hv::session
