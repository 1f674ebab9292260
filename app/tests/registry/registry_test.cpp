// The command table and the registry's dispatch, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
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

// Commands that wait on a model, a scan, the set-up tool or the network run beside the fixed
// pool, at most four of each (of each route for daemon_api) at once; a further call of such a
// command is answered "busy" at once, and short commands always find a worker.
TEST(Registry, LongCommandsRunBesideThePoolFourOfEachAtOnce) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // Declared before the registry: a failed assertion still lets its bodies end.
    struct Releaser {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~Releaser() { now(); }
    } releaser{release};
    NoEvents events;
    Registry r(events);
    std::atomic<int> inside{0};
    auto hold = [&](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome {
        ++inside;
        released.wait();
        return hv::json::Value("done");
    };
    const std::vector<std::string> long_commands = {"engineer_chat", "daemon_api", "scan_skills_auto", "setup_agents"};
    for (const auto& name : long_commands) r.set_body(name, hold);
    std::mutex m;
    std::map<std::string, int> done, busy;
    for (const auto& name : long_commands)
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(r.dispatch_command(name, R"({"message":"m","method":"GET","path":"/x"})", [&, name](Outcome o) {
                std::lock_guard l(m);
                if (o) ++done[name];
                else if (o.error() == "busy") ++busy[name];
            }));
    {
        std::lock_guard l(m);  // the refusals came before dispatch_command returned
        for (const auto& name : long_commands) EXPECT_EQ(busy[name], 16) << name;
    }
    for (int i = 0; i < 500 && inside.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(inside.load(), 16);

    // Sixteen long calls hang, and a short one still answers.
    std::promise<Outcome> quick;
    r.set_body("get_auth", [](const std::vector<hv::json::Value>&, CommandEnv&) -> Outcome { return hv::json::Value(1); });
    ASSERT_TRUE(r.dispatch_command("get_auth", "{}", [&](Outcome o) { quick.set_value(std::move(o)); }));
    auto answered = quick.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get().value(), 1);

    // daemon_api has four places for each route the page asks for (10 routes, 5 calls each), and
    // all long calls together have 64 (16 + 40 are taken: 8 of 12 further routes fit).
    std::atomic<int> routed_busy{0}, routed_done{0};
    auto count = [&](Outcome o) { ++(o ? routed_done : routed_busy); };
    auto route = [](int n) { return R"({"method":"GET","path":"/r)" + std::to_string(n) + R"("})"; };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.dispatch_command("daemon_api", route(i % 10), count));
    EXPECT_EQ(routed_busy.load(), 10);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(r.dispatch_command("daemon_api", route(100 + i), count));
    EXPECT_EQ(routed_busy.load(), 14);

    releaser.now();
    r.drain();
    EXPECT_EQ(routed_done.load(), 48);
    for (const auto& name : long_commands) EXPECT_EQ(done[name], 4) << name;
    // The places are free again.
    std::promise<Outcome> again;
    ASSERT_TRUE(r.dispatch_command("engineer_chat", R"({"message":"m"})", [&](Outcome o) { again.set_value(std::move(o)); }));
    EXPECT_EQ(again.get_future().get().value(), "done");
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
