// The kernel-event loop in-process: record types, targets, de-duplication, the /proc cache,
// the policy checks, attribution on a fake /proc tree, and the loop draining its queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "pipeline/attribution.hpp"
#include "pipeline/kernel_loop.hpp"
#include "pipeline/policy_checks.hpp"
#include "pipeline/proc_meta.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"
#include "support/temp.hpp"

namespace hv::pipeline {
namespace {

using ebpf_loader::DriverMessage;

DriverMessage driver_msg(uint32_t type, uint32_t pid, std::string process, std::optional<std::string> path = "/tmp/f") {
    DriverMessage m;
    m.event_type = type;
    m.pid = pid;
    m.uid = 1000;
    m.process = std::move(process);
    m.path = std::move(path);
    return m;
}

template <class T>
T run_inline(async::Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

std::shared_ptr<session::SessionStore> temp_session_store() {
    auto s = session::SessionStore::open_temp();
    EXPECT_TRUE(s.has_value());
    return *s;
}

session::Session make_live_session(std::string id, std::string actor, int64_t start_secs, std::vector<uint32_t> pids = {}) {
    auto s = session::Session::make(std::move(id), session::AgentType(session::AgentType::Kind::Claude),
                                    std::move(actor), {}, std::nullopt,
                                    [=] { return time::from_unix_seconds(start_secs); });
    s.state = session::SessionState::Active;
    s.pids = std::move(pids);
    return s;
}

TEST(EventTypeToKind, TableAndFallback) {
    struct Case {
        uint32_t type;
        EventKind kind;
        bool warns;
    };
    const Case cases[] = {{1, EventKind::FileOpen, false},     {5, EventKind::FileWrite, false},
                          {10, EventKind::ProcessExec, false}, {12, EventKind::ProcessExit, false},
                          {20, EventKind::NetworkConnect, false}, {25, EventKind::MprotectWx, false},
                          {30, EventKind::NetworkSend, false}, {31, EventKind::DlpPii, false},
                          {40, EventKind::DnsQuery, false},    {0, EventKind::FileOpen, true},
                          {6, EventKind::FileOpen, true},      {41, EventKind::FileOpen, true},
                          {4000000000u, EventKind::FileOpen, true}};
    for (const auto& c : cases) {
        log::Capture cap(true);
        EXPECT_EQ(event_type_to_kind(c.type), c.kind) << c.type;
        auto warned = cap.find("Unknown eBPF event type");
        ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << c.type;
        if (c.warns) EXPECT_EQ(*warned[0].field("event_type"), std::to_string(c.type));
    }
}

TEST(EventTarget, PathThenAddress) {
    DriverMessage m;
    m.path = "";
    m.dest_ip = "10.0.0.5";
    m.dest_port = 443;
    EXPECT_EQ(event_target(m), "10.0.0.5:443");
    m.dest_port.reset();
    EXPECT_EQ(event_target(m), "10.0.0.5");
    m.dest_ip = "";
    m.dest_port = 443;
    EXPECT_EQ(event_target(m), "");
    m.path = "/etc/passwd";
    EXPECT_EQ(event_target(m), "/etc/passwd");
}

TEST(EventDedupTest, OnePerKeyAndSecond) {
    EventDedup d;
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 7, "/a", 100));
    EXPECT_FALSE(d.accept(EventKind::FileOpen, 7, "/a", 100));
    EXPECT_TRUE(d.accept(EventKind::FileWrite, 7, "/a", 100));
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 8, "/a", 100));
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 7, "/a", 101));
    // The clock stepped back: dropped until it passes the stored second.
    EXPECT_FALSE(d.accept(EventKind::FileOpen, 7, "/a", 90));
    EXPECT_FALSE(d.accept(EventKind::FileOpen, 7, "/a", 101));
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 7, "/a", 102));
}

TEST(EventDedupTest, PrunesOnlyOldKeysAboveAThousand) {
    EventDedup d;
    // Seconds 1000 (201 keys) to 1004, in arrival order.
    for (uint32_t i = 0; i < 1001; ++i)
        ASSERT_TRUE(d.accept(EventKind::FileOpen, i, "/x", i < 201 ? 1000 : 1000 + static_cast<int64_t>(i % 4) + 1));
    EXPECT_EQ(d.size(), 1001u);  // none 5 s old yet
    // Second 1005: keys of second 1000 are 5 s old and go; the rest stay.
    ASSERT_TRUE(d.accept(EventKind::FileOpen, 5000, "/x", 1005));
    EXPECT_EQ(d.size(), 1002u - 201u);
    // A pruned key is new again.
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 0, "/x", 1005));
    // Many seconds of few keys keep the map small and nothing lost.
    EventDedup small;
    for (int64_t s = 0; s < 20000; ++s) ASSERT_TRUE(small.accept(EventKind::FileOpen, 1, "/y", s));
    EXPECT_EQ(small.size(), 1u);
}

TEST(EventDedupTest, WallClockSteppedBackStillPrunesByArrival) {
    int64_t arrival = 0;
    EventDedup d([&] { return arrival; });
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(d.accept(EventKind::FileOpen, i, "/x", 10'000));
    // An hour back: 100,000 new keys over 100 s of arrival, a thousand a second.
    for (uint32_t i = 0; i < 100'000; ++i) {
        arrival = 1 + i / 1000;
        ASSERT_TRUE(d.accept(EventKind::FileOpen, i, "/y", 10'000 - 3600 + i / 1000));
        ASSERT_LE(d.size(), 6'001u) << i;
    }
    // The keys of the earlier hour went with their arrival; one of the last 5 s is still known.
    EXPECT_TRUE(d.accept(EventKind::FileOpen, 1, "/x", 6'500));
    EXPECT_FALSE(d.accept(EventKind::FileOpen, 99'999, "/y", 6'499));
}

TEST(ProcMeta, CachesFactsAndFailures) {
    test::FakeRoot root;
    clear_proc_meta_cache();
    root.process(4242, "claude", 4000, 777);
    auto first = proc_meta(4242);
    EXPECT_EQ(first.comm, "claude");
    EXPECT_EQ(first.ppid, 4000u);
    EXPECT_EQ(first.start_time, 777u);
    // The name may hold blanks and parentheses: it runs to the last ')'.
    root.process(4244, " a) (b ", 12, 9);
    auto odd = proc_meta(4244);
    EXPECT_EQ(odd.comm, "a) (b");
    EXPECT_EQ(odd.ppid, 12u);
    EXPECT_EQ(odd.start_time, 9u);
    // Gone from /proc: the cached facts are still served.
    std::filesystem::remove_all(root.proc(4242));
    EXPECT_EQ(proc_meta(4242).ppid, 4000u);
    EXPECT_EQ(parent_pid_of(4242), std::nullopt);
    // A failed read is cached too.
    auto missing = proc_meta(4243);
    EXPECT_FALSE(missing.comm || missing.ppid || missing.start_time);
    root.process(4243, "late", 1);
    EXPECT_FALSE(proc_meta(4243).comm.has_value());
}

TEST(ProcMeta, PpidParse) {
    EXPECT_EQ(parse_ppid("Name:\tx\nPPid:\t 17 \n"), 17u);
    EXPECT_EQ(parse_ppid("PPid:\tx\nPPid:\t+18\n"), 18u);
    EXPECT_EQ(parse_ppid("PPid:\t-1\n"), std::nullopt);
    EXPECT_EQ(parse_ppid("PPid:\t4294967296\n"), std::nullopt);
    EXPECT_EQ(parse_ppid(""), std::nullopt);
}

TEST(PolicyChecks, TargetPort) {
    EXPECT_EQ(target_port("203.0.113.7:0443"), 443);
    EXPECT_EQ(target_port("203.0.113.7:+443"), 443);
    EXPECT_EQ(target_port("203.0.113.7:8443"), 8443);
    EXPECT_EQ(target_port("443"), 443);
    EXPECT_EQ(target_port("host:70000"), std::nullopt);
    EXPECT_EQ(target_port("host:"), std::nullopt);
}

SecurityEvent make_connect_event(uint32_t pid, std::string target, bool allowed = true) {
    SecurityEvent e;
    e.kind = EventKind::NetworkConnect;
    e.pid = pid;
    e.process = "claude";
    e.target = std::move(target);
    e.allowed = allowed;
    return e;
}

TEST(PolicyChecks, NetworkFindingKeepsKernelDenial) {
    policy::NetworkPolicy policy;
    log::Capture cap(true);
    auto e = make_connect_event(77, "203.0.113.7:443");
    check_network(policy, e);
    EXPECT_EQ(e.reason, "Network Low mode: PID 77 not authorized for '203.0.113.7:443'");
    EXPECT_TRUE(e.allowed);
    EXPECT_TRUE(cap.contains("Network policy would-block (observe-only)"));
    // Denied by the kernel: not checked, stays denied.
    auto denied = make_connect_event(77, "203.0.113.7:443", false);
    check_network(policy, denied);
    EXPECT_FALSE(denied.reason);
    EXPECT_FALSE(denied.allowed);
    // network_recv is never checked.
    auto recv = make_connect_event(77, "203.0.113.7:443");
    recv.kind = EventKind::NetworkRecv;
    check_network(policy, recv);
    EXPECT_FALSE(recv.reason);
}

TEST(PolicyChecks, MediumModeWalkEndsOnForkCycle) {
    policy::NetworkPolicy policy;
    policy.set_mode(NetworkMode::Medium);
    policy.register_agent(1);
    policy.register_fork(10, 11);
    policy.register_fork(11, 12);
    policy.register_fork(12, 10);
    auto e = make_connect_event(10, "203.0.113.7:443");
    log::Capture cap(true);
    check_network(policy, e);
    EXPECT_EQ(e.reason, "Network Medium mode: PID 10 not authorized for '203.0.113.7:443'");
}

TEST(PolicyChecks, SessionGate) {
    auto store = temp_session_store();
    auto waiting = make_live_session("w", "claude", 10);
    waiting.state = session::SessionState::WaitingApproval;
    ASSERT_TRUE(store->create(waiting));
    log::Capture cap(true);
    struct Case {
        std::string target;
        bool containment;
        bool fires;
    };
    for (const Case& c : {Case{"203.0.113.7:0443", true, true}, Case{"203.0.113.7:8443", true, false},
                          Case{"203.0.113.7:443", false, false}, Case{"127.0.0.1:443", true, false}}) {
        auto e = make_connect_event(5, c.target);
        check_session_gate(*store, e, true, c.containment);
        EXPECT_EQ(e.reason.has_value(), c.fires) << c.target;
        if (c.fires)
            EXPECT_EQ(*e.reason,
                      "[Halvorin] Session not approved — HTTPS would be blocked. Approve the session first.");
    }
    ASSERT_TRUE(store->create(make_live_session("a", "other", 11)));
    auto e = make_connect_event(5, "203.0.113.7:443");
    check_session_gate(*store, e, true, true);
    EXPECT_FALSE(e.reason);
}

TEST(Attribution, AutoSessionName) {
    EXPECT_EQ(auto_session_name("My Cursor.app", "cursor"), "My_Cursor_app");
    EXPECT_EQ(auto_session_name("__claude__", "claude"), "claude");
    EXPECT_EQ(auto_session_name("\xC3\xA9t\xC3\xA9", "claude"), "t");
    EXPECT_EQ(auto_session_name("...", "my agent"), "my_agent");
    EXPECT_EQ(auto_session_name(std::string(100, 'a'), "claude"), std::string(80, 'a'));
}

TEST(Attribution, DetectAgentType) {
    EXPECT_EQ(detect_agent_type("claude"), session::AgentType(session::AgentType::Kind::Claude));
    EXPECT_EQ(detect_agent_type("bash"), std::nullopt);
    EXPECT_EQ(detect_agent_type(""), std::nullopt);
}

TEST(Attribution, ByNameNewestFirstCaseSensitiveNeverEmpty) {
    test::FakeRoot root;
    auto store = temp_session_store();
    ASSERT_TRUE(store->create(make_live_session("old", "worker", 100)));
    ASSERT_TRUE(store->create(make_live_session("new", "worker-bot", 200)));
    AttributionDeps deps{store.get()};
    SecurityEvent e;
    e.pid = 900;
    e.process = "worker";
    auto a = run_inline(attribute_event(deps, e));
    EXPECT_EQ(a.session_id, "new");
    EXPECT_EQ(store->pid_index_lookup(900), "new");
    e.pid = 901;
    e.process = "Worker";
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, std::nullopt);
    e.pid = 902;
    e.process = "";
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, std::nullopt);
}

TEST(Attribution, AncestryRegistersOnlyTheEventPid) {
    test::FakeRoot root;
    auto store = temp_session_store();
    ASSERT_TRUE(store->create(make_live_session("s1", "claude", 100, {500})));
    ASSERT_TRUE(store->register_pid("s1", 500));
    ASSERT_TRUE(store->create(make_live_session("s2", "codex", 101)));
    // 500 -> 501 -> 502 (grandchild), and a chain of 17 levels below 500 ending at 617.
    root.process(501, "sh", 500);
    root.process(502, "sleep", 501);
    uint32_t parent = 500;
    for (uint32_t p = 601; p <= 617; ++p) {
        root.process(p, "x", parent);
        parent = p;
    }
    EXPECT_EQ(session_by_ancestry(*store, 502), "s1");
    EXPECT_EQ(store->get("s1")->pids, (std::vector<uint32_t>{500, 502}));
    EXPECT_EQ(session_by_ancestry(*store, 617), std::nullopt);
    EXPECT_EQ(session_by_ancestry(*store, 616), "s1");  // 16 levels
    // Stops below pid 2.
    root.process(700, "x", 1);
    EXPECT_EQ(session_by_ancestry(*store, 700), std::nullopt);
}

TEST(Attribution, NewAgentSessionNeverReplacesAStoredOne) {
    test::FakeRoot root;
    auto store = temp_session_store();
    policy::NetworkPolicy network;
    AttributionDeps deps{store.get(), nullptr, &network};
    SecurityEvent e;
    e.pid = 321;
    e.process = "claude";
    log::Capture cap(true);
    auto a = run_inline(attribute_event(deps, e));
    EXPECT_EQ(a.session_id, "auto-claude-321");
    EXPECT_TRUE(a.created);
    auto s = store->get("auto-claude-321");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, session::SessionState::Active);
    EXPECT_EQ(s->actor, "claude");
    EXPECT_EQ(s->pids, std::vector<uint32_t>{321});
    auto created = cap.find("Auto-created session for detected AI agent");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(*created[0].field("session_id"), "auto-claude-321");
    // Ended: kept, and the next one gets "-2", then "-3".
    ASSERT_TRUE(store->terminate("auto-claude-321"));
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, "auto-claude-321-2");
    EXPECT_TRUE(store->get("auto-claude-321")->end_time);
    ASSERT_TRUE(store->terminate("auto-claude-321-2"));
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, "auto-claude-321-3");
    EXPECT_EQ(store->find_by_pid(321)->id, "auto-claude-321-3");
}

TEST(Attribution, OnlyLiveSessionTakesAStray) {
    test::FakeRoot root;
    auto store = temp_session_store();
    policy::NetworkPolicy network;
    AttributionDeps deps{store.get(), nullptr, &network};
    SecurityEvent e;
    e.pid = 808;
    e.process = "make";
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, std::nullopt);
    ASSERT_TRUE(store->create(make_live_session("only", "claude", 1)));
    log::Capture cap(true);
    EXPECT_EQ(run_inline(attribute_event(deps, e)).session_id, "only");
    EXPECT_TRUE(cap.contains("Assigned child process to active agent session"));
    EXPECT_TRUE(network.is_in_agent_tree(808));
}

TEST(KernelLoopTest, DrainsQueuedMessagesBeforeEnding) {
    test::FakeRoot root;
    auto store = temp_session_store();
    ASSERT_TRUE(store->create(make_live_session("only", "claude", 1, {900})));
    ASSERT_TRUE(store->register_pid("only", 900));
    boost::asio::io_context io;
    auto [tx, rx] = async::make_queue<DriverMessage>(io.get_executor(), 1024);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(tx.try_send(driver_msg(1, 900, "claude", "/f/" + std::to_string(i))), async::TrySend::Sent);
    tx.reset();
    KernelEventLoopInputs in;
    in.sessions = store;
    in.events = std::move(rx);
    in.events_total = std::make_shared<std::atomic<uint64_t>>(0);
    in.threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);
    auto total = in.events_total;
    bool ended = false;
    boost::asio::co_spawn(io, kernel_event_loop(std::move(in)), [&](std::exception_ptr) { ended = true; });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(total->load(), 500u);
    EXPECT_EQ(store->get_events("only").size(), 500u);
}

TEST(KernelLoopTest, KernelTextsAndOddPids) {
    test::FakeRoot root;
    auto store = temp_session_store();
    ASSERT_TRUE(store->create(make_live_session("only", "claude", 1)));
    KernelEventLoopInputs in;
    in.sessions = store;
    in.threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);
    auto blocked = in.threats_blocked;
    KernelLoop loop(std::move(in));
    log::Capture cap(true);
    auto bad = driver_msg(1, 0, "cl\xFF" "aude", "/tmp/\xC0");
    run_inline([&]() -> async::Task<bool> { co_await loop.handle(bad); co_return true; }());
    for (uint32_t pid : {1u, 4294967295u}) {
        run_inline([&]() -> async::Task<bool> { co_await loop.handle(driver_msg(2, pid, "")); co_return true; }());
    }
    auto pii = driver_msg(31, 55, "curl", "email");
    pii.blocked = 1;
    run_inline([&]() -> async::Task<bool> { co_await loop.handle(pii); co_return true; }());
    EXPECT_FALSE(cap.contains("Unknown eBPF event type"));
    auto events = store->get_events("only");
    ASSERT_EQ(events.size(), 4u);
    bool saw_pii = false;
    for (const auto& e : events) {
        EXPECT_TRUE(SecurityEvent::from_json(e.to_json()).has_value());
        if (e.pid == 0) {
            EXPECT_EQ(e.process, "cl\xEF\xBF\xBD" "aude");
            EXPECT_EQ(e.target, "/tmp/\xEF\xBF\xBD");
        }
        if (e.kind == EventKind::DlpPii) {
            saw_pii = true;
            EXPECT_FALSE(e.allowed);
        }
    }
    EXPECT_TRUE(saw_pii);
    EXPECT_EQ(blocked->load(), 1u);
    EXPECT_EQ(loop.stats().recorded, 4u);
}

}  // namespace
}  // namespace hv::pipeline
