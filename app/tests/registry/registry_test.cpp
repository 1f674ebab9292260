// The command table and the registry's dispatch, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "registry/registry.hpp"

namespace {

using namespace hv::app;

class NoEvents final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

TEST(CommandTable, HoldsTheThirtyCommandsOnce) {
    const std::set<std::string_view> expected = {
        "daemon_api", "daemon_health", "get_events", "get_threats", "start_event_stream", "get_status",
        "get_policy", "scan_content", "scan_skill", "scan_skills_auto", "block_skill", "rotate_secret",
        "get_skills", "get_secrets", "get_settings", "update_settings", "get_dlp_config", "update_dlp",
        "update_policy", "apply_action", "setup_agents", "save_auth", "get_auth", "logout",
        "open_login_url", "register_device", "list_devices", "revoke_device", "revoke_all_other_devices",
        "engineer_chat"};
    std::set<std::string_view> names;
    for (const auto& c : command_table()) names.insert(c.name);
    EXPECT_EQ(command_table().size(), 30u);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(find_command("get_status")->name, "get_status");
    EXPECT_EQ(find_command("Get_Status"), nullptr);
    EXPECT_EQ(find_command("get_status "), nullptr);
}

TEST(CommandTable, ArgumentKeysInTableOrder) {
    auto keys = [](std::string_view name) {
        std::string s;
        for (const auto& a : find_command(name)->args)
            s += std::string(a.key) + (a.optional ? "?" : "") + ",";
        return s;
    };
    EXPECT_EQ(keys("daemon_api"), "method,path,body?,");
    EXPECT_EQ(keys("get_events"), "limit?,kind?,");
    EXPECT_EQ(keys("apply_action"), "kind,target,");
    EXPECT_EQ(keys("block_skill"), "skillId,");
    EXPECT_EQ(keys("save_auth"), "data,");
    EXPECT_EQ(keys("get_threats"), "");
}

TEST(ReadArgs, AbsentOptionalsAreNullAndValuesKeepTheirType) {
    auto a = read_args(*find_command("daemon_api"), R"({"path":"/x","method":"GET","extra":[1]})");
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0], "GET");
    EXPECT_EQ((*a)[1], "/x");
    EXPECT_TRUE((*a)[2].is_null());
    auto e = read_args(*find_command("get_events"), R"({"limit":4294967295})");
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ((*e)[0].get<uint64_t>(), 4294967295u);
}

TEST(Registry, BodiesRunOffTheCallingThreadAndAnswerInFinishingOrder) {
    NoEvents events;
    Registry r(events);
    std::mutex m;
    std::vector<std::string> order;
    std::set<std::thread::id> body_threads;
    std::promise<void> release;
    auto released = release.get_future().share();
    r.add_command("wait", {}, [&](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
        released.wait();
        std::lock_guard l(m);
        body_threads.insert(std::this_thread::get_id());
        return hv::json::Value("wait");
    });
    r.add_command("now", {}, [&](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
        std::lock_guard l(m);
        body_threads.insert(std::this_thread::get_id());
        return hv::json::Value("now");
    });
    std::promise<void> now_done;
    auto record = [&](Outcome o) {
        std::lock_guard l(m);
        order.push_back(o.value().get<std::string>());
    };
    ASSERT_TRUE(r.dispatch_command("wait", "{}", record));
    ASSERT_TRUE(r.dispatch_command("now", "{}", [&](Outcome o) {
        record(std::move(o));
        now_done.set_value();
    }));
    now_done.get_future().wait();  // "now" answers while "wait" still holds its worker
    release.set_value();
    r.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"now", "wait"}));
    EXPECT_FALSE(body_threads.count(std::this_thread::get_id()));
}

TEST(Registry, EightCallsRunAtOnce) {
    NoEvents events;
    Registry r(events);
    std::atomic<int> inside{0};
    std::promise<void> all_in;
    std::promise<void> release;
    auto released = release.get_future().share();
    r.add_command("hold", {}, [&](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
        if (++inside == 8) all_in.set_value();
        released.wait();
        return hv::json::Value(nullptr);
    });
    for (int i = 0; i < 8; ++i) r.dispatch_command("hold", "{}", [](Outcome) {});
    all_in.get_future().wait();
    release.set_value();
    r.drain();
    EXPECT_EQ(inside.load(), 8);
}

TEST(Registry, UnknownNameIsAnsweredAtOnceAndBodiesDefaultToNotAvailable) {
    NoEvents events;
    Registry r(events);
    EXPECT_FALSE(r.dispatch_command("nope", "{}", [](Outcome) { ADD_FAILURE() << "reply for unknown name"; }));
    std::promise<Outcome> got;
    ASSERT_TRUE(r.dispatch_command("get_threats", "{}", [&](Outcome o) { got.set_value(std::move(o)); }));
    auto o = got.get_future().get();
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), "command get_threats is not available yet");
    EXPECT_EQ(command_not_found("Get_Status"), "Command Get_Status not found");
}

TEST(AppState, StartsWithAnEmptyLoginRecord) {
    NoEvents events;
    Registry r(events);
    r.state().with_auth([](AuthData& a) {
        EXPECT_FALSE(a.email || a.user_id || a.id_token);
        a.email = "a@b";
    });
    EXPECT_EQ(r.state().with_auth([](AuthData& a) { return *a.email; }), "a@b");
}

}  // namespace
