// The session store on a disk that fills up: the kernel-event loop's grouped changes that cannot
// be stored are counted (one WARN with `failed`), the store says its writes fail while they do,
// and nothing stops or waits on itself; once space is back the next change is stored.
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "session/store.hpp"
#include "support/temp.hpp"
#include "support/tmpfs.hpp"

namespace hv::session {
namespace {

SecurityEvent loop_event(int i) {
    SecurityEvent e;
    e.id = "f-" + std::to_string(i);
    e.pid = 77;
    e.process = "claude";
    e.target = "/tmp/work/" + std::to_string(i) + ".txt";
    e.timestamp = time::from_unix_nanos(1'700'000'000'000'000'000 + i);
    return e;
}

bool has_request(const SessionStore& store, std::string_view tool) {
    auto s = store.get("s1");
    if (!s) return false;
    for (const auto& e : s->escalations)
        if (e.tool_name == tool) return true;
    return false;
}

TEST(SessionStoreFullDisk, GroupedChangesThatCannotBeStoredAreCountedAndTheStoreGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    test::TempDir dir("hv-full-sessions");
    std::string why;
    auto disk = test::SmallTmpfs::mount(dir.path() / "state", 2ull << 20, 0, 0, 0755, why);
    ASSERT_TRUE(disk) << why;
    const auto path = dir.path() / "state" / "sessions";
    {
        auto opened = SessionStore::open(path);
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto store = *opened;
        auto session = Session::make("s1", AgentType(AgentType::Kind::Claude), "claude", {}, std::nullopt);
        session.state = SessionState::Active;
        ASSERT_TRUE(store->create(session));

        ASSERT_TRUE(disk->fill());
        log::Capture cap(true);
        for (int i = 0; i < 3000; ++i) store->append_event_grouped("s1", loop_event(i));
        ASSERT_TRUE(store->escalate_grouped("s1", "203.0.113.40:443", "denied"));
        store->set_privileged_grouped("s1", "sensitive_path");
        store->flush_events();
        EXPECT_TRUE(store->writes_failing());
        const auto warned = cap.find("Failed to persist session event");
        ASSERT_FALSE(warned.empty());
        EXPECT_LE(warned.size(), 2u) << "one line per 10 s, not one per entry";
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        ASSERT_NE(warned[0].field("failed"), nullptr);
        EXPECT_GT(std::stoull(*warned[0].field("failed")), 0u);
        EXPECT_NE(warned[0].field("err")->find("full"), std::string::npos) << *warned[0].field("err");
        EXPECT_TRUE(cap.find("Worker thread failed").empty());

        disk->unfill();
        ASSERT_TRUE(store->escalate_grouped("s1", "198.51.100.7:443", "denied"));
        store->flush_events();
        EXPECT_FALSE(store->writes_failing());
        // The count left when writes came back is said too.
        EXPECT_EQ(cap.find("Failed to persist session event").size(), warned.size() + 1);
    }
    auto again = SessionStore::open(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(has_request(**again, "198.51.100.7:443"));
}

}  // namespace
}  // namespace hv::session
