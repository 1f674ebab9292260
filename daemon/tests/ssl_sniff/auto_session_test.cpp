// Sessions made for agent processes seen on the TLS capture, against a real temporary store.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "session/store.hpp"
#include "ssl_sniff/auto_session.hpp"

namespace hv::ssl_sniff {
namespace {

std::shared_ptr<session::SessionStore> temp_store() {
    session::SessionStore::Hooks hooks;
    hooks.pid_alive = [](uint32_t) { return true; };
    auto store = session::SessionStore::open_temp(std::move(hooks));
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
}

TEST(EnsureAgentSession, MadeOnceActiveWithThePidAndFoundByIt) {
    auto store = temp_store();
    ASSERT_TRUE(store);
    const auto first = ensure_agent_session(*store, "claude", 4242);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "auto-claude-4242");
    EXPECT_TRUE(first->created);
    const auto s = store->get("auto-claude-4242");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, session::SessionState::Active);
    EXPECT_EQ(s->actor, "claude");
    EXPECT_EQ(s->pids, std::vector<uint32_t>{4242});
    EXPECT_TRUE(s->declared_scope.empty());
    EXPECT_FALSE(s->ttl_secs);
    const auto by_pid = store->find_by_pid(4242);
    ASSERT_TRUE(by_pid);
    EXPECT_EQ(by_pid->id, "auto-claude-4242");

    // The id already names a live session: it is used, not made again.
    const auto again = ensure_agent_session(*store, "claude", 4242);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, "auto-claude-4242");
    EXPECT_FALSE(again->created);
    EXPECT_EQ(store->list().size(), 1u);
}

TEST(EnsureAgentSession, EndedSessionsKeepTheirIdAReusedPidGetsTheNextSuffix) {
    auto store = temp_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(ensure_agent_session(*store, "claude", 4242));
    ASSERT_TRUE(store->terminate("auto-claude-4242"));
    const auto second = ensure_agent_session(*store, "claude", 4242);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "auto-claude-4242-2");
    EXPECT_TRUE(second->created);
    ASSERT_TRUE(store->terminate("auto-claude-4242-2"));
    const auto third = ensure_agent_session(*store, "claude", 4242);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id, "auto-claude-4242-3");
    EXPECT_EQ(store->get("auto-claude-4242")->state, session::SessionState::Terminated);
    EXPECT_EQ(store->find_by_pid(4242)->id, "auto-claude-4242-3");
}

TEST(EnsureAgentSession, PidGoesThroughTheGivenRegistration) {
    auto store = temp_store();
    ASSERT_TRUE(store);
    std::vector<std::pair<std::string, uint32_t>> calls;
    const PidRegistrar record = [&calls](session::SessionStore& s, std::string_view id, uint32_t pid) {
        calls.emplace_back(std::string(id), pid);
        return s.register_pid(id, pid);
    };
    ASSERT_TRUE(ensure_agent_session(*store, "cursor", 77, record));
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, uint32_t>>{{"auto-cursor-77", 77}}));
    EXPECT_EQ(store->find_by_pid(77)->id, "auto-cursor-77");

    // A failed registration after the session was stored still hands the new session back.
    log::Capture logs(true);
    const PidRegistrar failing = [](session::SessionStore&, std::string_view, uint32_t) -> Result<void> {
        return std::unexpected(Error("index unavailable"));
    };
    const auto made = ensure_agent_session(*store, "cursor", 78, failing);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->created);
    const auto warned = logs.find("Failed to auto-create session from SSL LLM traffic");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("session_id"), "auto-cursor-78");
}

}  // namespace
}  // namespace hv::ssl_sniff
