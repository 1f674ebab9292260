// The poll task against the in-memory kernel: cycles driven one by one (the task's own clock is
// replaced), with the records, commands and queue states each case needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "ebpf_loader/bpf/records.h"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/poll.hpp"
#include "ebpf_loader/queue_drops.hpp"
#include "secrets/dlp.hpp"
#include "ebpf_loader/support.hpp"
#include "support/ebpf/fake_kernel.hpp"
#include "support/process.hpp"

namespace {

using namespace hv;
using namespace hv::ebpf_loader;
using namespace std::chrono_literals;
using hv::test::FakeKernel;
using hv::test::LoaderRoot;
using Bytes = std::vector<uint8_t>;
using Cycle = PollLoop::Cycle;
using C = EbpfCommand;

Bytes event_record(uint32_t type, uint32_t pid, const char* comm = "claude", std::size_t size = sizeof(hv_kernel_event)) {
    hv_kernel_event e{};
    e.type = type;
    e.pid = pid;
    e.uid = 1000;
    std::strncpy(e.comm, comm, sizeof e.comm);
    std::strncpy(e.path, "/srv/a", sizeof e.path);
    Bytes out(size, 0);
    std::memcpy(out.data(), &e, std::min(size, sizeof e));
    return out;
}

Bytes send_record(uint32_t pid, std::string_view payload, std::size_t size = sizeof(hv_send_event),
                  std::optional<uint16_t> payload_len = std::nullopt) {
    hv_send_event s{};
    s.type = 30;
    s.pid = pid;
    s.uid = 1000;
    const uint8_t ip[4] = {127, 0, 0, 1};
    std::memcpy(s.dest_ip, ip, 4);
    s.dest_port = 8443;
    std::strncpy(s.comm, "sleep", sizeof s.comm);
    std::memcpy(s.payload, payload.data(), std::min(payload.size(), sizeof s.payload));
    s.payload_len = payload_len.value_or(static_cast<uint16_t>(std::min(payload.size(), sizeof s.payload)));
    Bytes out(size, 0);
    std::memcpy(out.data(), &s, std::min(size, sizeof s));
    return out;
}

class StubInspector : public SendInspector {
public:
    StubInspector(std::vector<std::string> details, uint64_t count, config::PiiAction action)
        : details_(std::move(details)), count_(count), action_(action) {}
    SendFindings redact(std::string_view payload) const override {
        seen.emplace_back(payload);
        return {details_, count_};
    }
    config::PiiAction pii_action() const override { return action_; }
    mutable std::vector<std::string> seen;

private:
    std::vector<std::string> details_;
    uint64_t count_;
    config::PiiAction action_;
};

// A started kernel on the fake, with the queue and the command sender.
struct Rig {
    explicit Rig(std::shared_ptr<SendInspector> dlp = nullptr, std::size_t queue = 64,
                 std::function<void(FakeKernel&)> setup = nullptr) {
        kernel->cgroup_mount = root.path();
        if (setup) setup(*kernel);
        auto [tx, rx] = async::make_queue<DriverMessage>(io.get_executor(), queue);
        messages = std::move(rx);
        auto backend = hv::test::fake_backend(kernel);
        log::Capture quiet(true);
        auto started = start_with(*backend, io.get_executor(), std::move(tx), std::move(dlp));
        EXPECT_TRUE(started);
        commands = std::move(started->commands);
        loaded = std::move(started->kernel);
    }
    std::vector<DriverMessage> received() {
        std::vector<DriverMessage> out;
        while (auto m = messages.try_receive()) out.push_back(std::move(*m));
        return out;
    }
    void push_event(Bytes r) { kernel->maps["events"].ring.push_back(std::move(r)); }
    void push_send(Bytes r) { kernel->maps["send_events"].ring.push_back(std::move(r)); }

    LoaderRoot root;
    std::shared_ptr<FakeKernel> kernel = FakeKernel::standard();
    boost::asio::io_context io;
    async::Receiver<DriverMessage> messages;
    CommandSender commands;
    std::unique_ptr<LoadedKernel> loaded;
};

std::vector<std::string> warns_and_errors(const LoaderRoot& root, const log::Capture& cap) {
    return root.lines(cap, log::Level::Warn);
}

TEST(PollTask, StartLinesAndConsumersThatCannotBeMade) {
    struct Row {
        std::string name;
        std::function<void(FakeKernel&)> setup;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"every map", nullptr,
         {"INFO Events ring buffer consumer created", "INFO Send events ring buffer consumer created",
          "INFO eBPF event polling loop started"}},
        {"rings that are no rings",
         [](FakeKernel& k) {
             k.maps["events"].info.kind = MapKind::Hash;
             k.maps["send_events"].info.kind = MapKind::Array;
         },
         {"ERROR Failed to create events ring buffer consumer err=not a ring buffer",
          "WARN Failed to create send events ring buffer err=not a ring buffer", "INFO eBPF event polling loop started"}},
        {"no rings, no drop counters",
         [](FakeKernel& k) {
             k.maps.erase("events");
             k.maps.erase("send_events");
             k.maps.erase("drop_counters");
         },
         {"INFO eBPF event polling loop started"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(nullptr, 64, r.setup);
        log::Capture cap(true);
        PollLoop loop(std::move(rig.loaded));
        EXPECT_EQ(loop.run_cycle(), Cycle::Idle);
        EXPECT_EQ(loop.run_cycle(), Cycle::Idle);
        std::vector<std::string> lines;
        for (auto& l : rig.root.lines(cap))
            if (l.find("ring buffer") != std::string::npos || l.find("polling loop") != std::string::npos) lines.push_back(l);
        EXPECT_EQ(lines, r.lines);
    }
}

TEST(PollTask, OnlyCyclesThatReadAnEventRecordSkipTheSleep) {
    Rig rig;
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    struct Step {
        std::string name;
        std::function<void(Rig&)> before;
        Cycle expect;
    };
    const Step steps[] = {
        {"nothing", nullptr, Cycle::Idle},
        {"one event", [](Rig& r) { r.push_event(event_record(1, 10)); }, Cycle::Busy},
        {"a send alone", [](Rig& r) { r.push_send(send_record(10, "hello")); }, Cycle::Idle},
        {"a command alone", [](Rig& r) { EXPECT_EQ(r.commands.try_send(C::TrackAgentPid{5}), async::TrySend::Sent); },
         Cycle::Idle},
        {"a short event record still counts as read", [](Rig& r) { r.push_event(event_record(1, 10, "x", 455)); },
         Cycle::Busy},
        {"events and sends", [](Rig& r) {
             r.push_event(event_record(1, 10));
             r.push_send(send_record(10, "hello"));
         },
         Cycle::Busy},
        {"nothing again", nullptr, Cycle::Idle},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before(rig);
        EXPECT_EQ(loop.run_cycle(), s.expect);
    }
    EXPECT_EQ(loop.kernel_events(), 2u);
    auto got = rig.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].event_type, 1u);
    EXPECT_EQ(got[1].event_type, 30u);
    EXPECT_EQ(got[2].event_type, 1u);
    EXPECT_EQ(got[3].event_type, 30u);
    EXPECT_TRUE(rig.kernel->value("agent_descendants", Bytes{5, 0, 0, 0}));
}

TEST(PollTask, NoEventsWarningFiresOnceAtCycle100) {
    for (bool events_map : {true, false}) {
        SCOPED_TRACE(events_map ? "with the events consumer" : "without it");
        Rig rig(nullptr, 64, [&](FakeKernel& k) {
            if (!events_map) k.maps.erase("events");
        });
        log::Capture cap(true);
        PollLoop loop(std::move(rig.loaded));
        std::vector<uint64_t> at;
        for (int i = 0; i < 300; ++i) {
            auto before = cap.records().size();
            EXPECT_EQ(loop.run_cycle(), Cycle::Idle);
            for (auto n = before; n < cap.records().size(); ++n)
                if (cap.records()[n].level == log::Level::Warn) at.push_back(loop.cycles());
        }
        EXPECT_EQ(at, std::vector<uint64_t>{100});
        EXPECT_EQ(cap.find("No eBPF events received after 100 poll cycles — BPF programs may not be firing for monitored "
                           "processes").size(),
                  1u);
        EXPECT_EQ(cap.find("eBPF event polling loop started").size(), 1u);
    }
    // An event before cycle 100: no warning.
    Rig rig;
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    rig.push_event(event_record(11, 3));
    for (int i = 0; i < 150; ++i) loop.run_cycle();
    EXPECT_TRUE(warns_and_errors(rig.root, cap).empty());
}

TEST(PollTask, MilestonesAndAFullQueueWhoseLossesAreCounted) {
    Rig rig(nullptr, 16);
    log::Capture cap(true);
    const uint64_t dropped_before = kernel_queue_drops().total();
    PollLoop loop(std::move(rig.loaded));
    for (int i = 0; i < 100'001; ++i) rig.push_event(event_record(i % 2 ? 11 : 20, 1000 + i, "codex"));
    EXPECT_EQ(loop.run_cycle(), Cycle::Busy);
    EXPECT_EQ(rig.kernel->maps.at("events").consumed, 100'001u);
    std::vector<std::string> milestones;
    for (const auto& l : rig.root.lines(cap))
        if (l.rfind("INFO eBPF kernel event milestone", 0) == 0) milestones.push_back(l);
    EXPECT_EQ(milestones, (std::vector<std::string>{
                              "INFO eBPF kernel event milestone count=1 pid=1000 event_type=20 comm=codex",
                              "INFO eBPF kernel event milestone count=2 pid=1001 event_type=11 comm=codex",
                              "INFO eBPF kernel event milestone count=3 pid=1002 event_type=20 comm=codex",
                              "INFO eBPF kernel event milestone count=4 pid=1003 event_type=11 comm=codex",
                              "INFO eBPF kernel event milestone count=5 pid=1004 event_type=20 comm=codex",
                              "INFO eBPF kernel event milestone count=100000 pid=100999 event_type=11 comm=codex",
                          }));
    // The cycle itself warns of nothing: the drop report does, from the count.
    EXPECT_TRUE(warns_and_errors(rig.root, cap).empty());
    EXPECT_EQ(kernel_queue_drops().total() - dropped_before, 100'001u - 16u);
    auto got = rig.received();
    ASSERT_EQ(got.size(), 16u);  // the first 16; the rest were lost
    EXPECT_EQ(got.front().pid, 1000u);
    EXPECT_EQ(got.front().process, "Codex");
    EXPECT_EQ(got.front().dest_ip, "0.0.0.0");
    EXPECT_EQ(got.back().pid, 1015u);
}

// The drop report: one WARN at most every 10 s with what was dropped since the last one, and the
// drops of the last 10 s for the health report.
TEST(PollTask, QueueDropsAreWarnedOfAtMostEveryTenSecondsWithTheirCount) {
    KernelQueueDrops drops;
    log::Capture cap(true);
    using namespace std::chrono_literals;
    auto t = std::chrono::steady_clock::time_point{} + 1000s;
    const std::string_view warn = "Kernel event queue full \u2014 events dropped";
    drops.tick(t);
    EXPECT_TRUE(cap.find(warn).empty());
    EXPECT_EQ(drops.recent(), 0u);
    drops.add(5);
    EXPECT_EQ(drops.recent(), 5u);
    drops.tick(t += 1s);
    ASSERT_EQ(cap.find(warn).size(), 1u);
    EXPECT_EQ(cap.find(warn)[0].level, log::Level::Warn);
    EXPECT_EQ(*cap.find(warn)[0].field("dropped"), "5");
    // More within the 10 s: counted, warned of once they are over.
    for (int i = 0; i < 9; ++i) {
        drops.add(3);
        drops.tick(t += 1s);
    }
    EXPECT_EQ(cap.find(warn).size(), 1u);
    EXPECT_EQ(drops.recent(), 27u);
    drops.tick(t += 1s);
    ASSERT_EQ(cap.find(warn).size(), 2u);
    EXPECT_EQ(*cap.find(warn)[1].field("dropped"), "27");
    EXPECT_EQ(*cap.find(warn)[1].field("total"), "32");
    // Quiet: no more lines, and after 10 s nothing recent.
    for (int i = 0; i < 11; ++i) drops.tick(t += 1s);
    EXPECT_EQ(cap.find(warn).size(), 2u);
    EXPECT_EQ(drops.recent(), 0u);
    EXPECT_EQ(drops.total(), 32u);
}

TEST(PollTask, ShortRecordsAreSkippedAndLongEventsReadFromTheirFirst456Bytes) {
    Rig rig;
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    rig.push_event(event_record(1, 1, "a", 455));
    rig.push_event(event_record(1, 2, "b", 600));
    rig.push_send(send_record(3, "x", 4139));
    rig.push_send(send_record(4, "y", 4140));
    loop.run_cycle();
    auto got = rig.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pid, 2u);
    EXPECT_EQ(got[0].path, "/srv/a");
    EXPECT_EQ(got[1].pid, 4u);
    EXPECT_EQ(got[1].event_type, 30u);
    EXPECT_EQ(loop.kernel_events(), 1u);
}

TEST(PollTask, CommandsSentBetweenCyclesApplyInOrderAndThe65thIsDropped) {
    Rig rig;
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    loop.run_cycle();
    EXPECT_EQ(rig.commands.try_send(C::BlockIp{"10.0.0.1"}), async::TrySend::Sent);
    EXPECT_EQ(rig.commands.try_send(C::UnblockIp{"10.0.0.1"}), async::TrySend::Sent);
    for (int i = 2; i < 64; ++i)
        EXPECT_EQ(rig.commands.try_send(C::BlockIp{"10.0.1." + std::to_string(i)}), async::TrySend::Sent);
    EXPECT_EQ(rig.commands.try_send(C::BlockIp{"10.0.2.1"}), async::TrySend::Full);
    cap.clear();
    loop.run_cycle();
    auto lines = rig.root.lines(cap);
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[0], "INFO eBPF: blocked IP 10.0.0.1");
    EXPECT_EQ(lines[1], "INFO eBPF: unblocked IP 10.0.0.1");
    EXPECT_EQ(lines[63], "INFO eBPF: blocked IP 10.0.1.63");
    EXPECT_EQ(rig.kernel->size("blocked_ips"), 62u);
    EXPECT_FALSE(rig.kernel->value("blocked_ips", Bytes{1, 2, 0, 10}));
}

TEST(PollTask, DropWarningsEvery600thCycleWithCumulativeSums) {
    auto u64s = [](std::vector<uint64_t> v) {
        Bytes out(v.size() * 8);
        std::memcpy(out.data(), v.data(), out.size());
        return out;
    };
    Rig rig(nullptr, 64, [&](FakeKernel& k) {
        k.maps["drop_counters"].cpus = 4;
        k.maps["drop_counters"].entries[Bytes{0, 0, 0, 0}] = u64s({1, 2, 0, 3});
        k.maps["drop_counters"].entries[Bytes{1, 0, 0, 0}] = u64s({0, 0, 0, 0});
    });
    rig.push_event(event_record(1, 1));  // no cycle-100 warning
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    std::vector<std::pair<uint64_t, std::string>> warns;
    for (int i = 0; i < 1800; ++i) {
        if (loop.cycles() == 700) {
            rig.kernel->maps["drop_counters"].entries[Bytes{0, 0, 0, 0}] = u64s({1, 2, 10, 3});
            rig.kernel->maps["drop_counters"].entries[Bytes{1, 0, 0, 0}] = u64s({0, 5, 0, 0});
        }
        if (loop.cycles() == 1300) rig.kernel->maps["drop_counters"].lookup_errno = EIO;
        cap.clear();
        loop.run_cycle();
        for (const auto& l : rig.root.lines(cap, log::Level::Warn)) warns.emplace_back(loop.cycles(), l);
    }
    EXPECT_EQ(warns, (std::vector<std::pair<uint64_t, std::string>>{
                         {600, "WARN eBPF ring buffer overflow — events lost ring=events drops=6"},
                         {1200, "WARN eBPF ring buffer overflow — events lost ring=events drops=16"},
                         {1200, "WARN eBPF ring buffer overflow — events lost ring=send_events drops=5"},
                     }));
}

struct DlpRow {
    std::string name;
    std::shared_ptr<StubInspector> stub;  // none: no DLP
    bool real_child = false;              // the send comes from a `sleep 60` child
    uint32_t pid = 0;                     // else this pid
    std::vector<std::string> warns;       // $CHILD for the child's pid
    bool killed = false;
    bool blocked = false;  // {pid, 127.0.0.1} in blocked_sends and a type-31 message before the type 30
};

TEST(PollTask, DlpCheckOfOutboundSends) {
    using config::PiiAction;
    auto stub = [](std::vector<std::string> d, uint64_t n, PiiAction a) {
        return std::make_shared<StubInspector>(std::move(d), n, a);
    };
    const std::string pii = "WARN DLP: PII detected in outbound send pid=$CHILD comm=sleep dest=127.0.0.1 ";
    const std::vector<DlpRow> rows = {
        {"no DLP engine", nullptr, true, 0, {}, false, false},
        {"nothing found", stub({}, 0, PiiAction::Block), true, 0, {}, false, false},
        {"redact: a warning only", stub({"ssn:1"}, 1, PiiAction::Redact), true, 0,
         {pii + "pii_count=1 details=[\"ssn:1\"] action=Redact"}, false, false},
        {"block: kill, block the sends, type 31 then 30", stub({"ssn:1", "email:2"}, 3, PiiAction::Block), true, 0,
         {pii + "pii_count=3 details=[\"ssn:1\", \"email:2\"] action=Block",
          "WARN DLP: SIGKILL sent — process terminated for PII exfiltration pid=$CHILD comm=sleep"},
         true, true},
        {"block of pid 1: no kill", stub({"ssn:1"}, 1, PiiAction::Block), false, 1,
         {"WARN DLP: PII detected in outbound send pid=1 comm=sleep dest=127.0.0.1 pii_count=1 details=[\"ssn:1\"] "
          "action=Block",
          "WARN DLP: SIGKILL failed — process may have already exited pid=1 comm=sleep errno=1"},
         false, true},
        {"block of pid 0: no kill", stub({"ssn:1"}, 1, PiiAction::Block), false, 0,
         {"WARN DLP: PII detected in outbound send pid=0 comm=sleep dest=127.0.0.1 pii_count=1 details=[\"ssn:1\"] "
          "action=Block",
          "WARN DLP: SIGKILL failed — process may have already exited pid=0 comm=sleep errno=1"},
         false, true},
        {"block of the daemon itself: no kill", stub({"ssn:1"}, 1, PiiAction::Block), false, static_cast<uint32_t>(::getpid()),
         {"WARN DLP: PII detected in outbound send pid=$PID comm=sleep dest=127.0.0.1 pii_count=1 details=[\"ssn:1\"] "
          "action=Block",
          "WARN DLP: SIGKILL failed — process may have already exited pid=$PID comm=sleep errno=1"},
         false, true},
        {"block of a number that is no pid", stub({"ssn:1"}, 1, PiiAction::Block), false, 0xffffffffu,
         {"WARN DLP: PII detected in outbound send pid=4294967295 comm=sleep dest=127.0.0.1 pii_count=1 "
          "details=[\"ssn:1\"] action=Block",
          "WARN DLP: SIGKILL failed — process may have already exited pid=4294967295 comm=sleep errno=3"},
         false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        hv::test::Child child;
        uint32_t pid = r.pid;
        if (r.real_child) {
            child.start({"sleep", "60"});
            pid = child.upid();
        }
        Rig rig(r.stub);
        log::Capture cap(true);
        PollLoop loop(std::move(rig.loaded));
        rig.push_send(send_record(pid, "my ssn is 078-05-1120"));
        loop.run_cycle();
        std::vector<std::string> want;
        for (auto w : r.warns) want.push_back(hv::test::replace_all(w, "$CHILD", std::to_string(pid)));
        EXPECT_EQ(warns_and_errors(rig.root, cap), want);
        if (r.real_child) {
            auto status = child.wait_exit(r.killed ? 10s : 200ms);
            if (r.killed) {
                ASSERT_TRUE(status);
                EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
            } else {
                EXPECT_FALSE(status);
            }
        }
        Bytes send_key(8);
        std::memcpy(send_key.data(), &pid, 4);
        const uint8_t addr[4] = {1, 0, 0, 0x7f};
        std::memcpy(send_key.data() + 4, addr, 4);
        EXPECT_EQ(rig.kernel->value("blocked_sends", send_key).has_value(), r.blocked);
        EXPECT_EQ(rig.kernel->size("blocked_sends"), r.blocked ? 1u : 0u);
        if (r.blocked)
            EXPECT_TRUE(cap.contains("eBPF: blocked sends from pid " + std::to_string(pid) + " to 127.0.0.1"));
        auto got = rig.received();
        ASSERT_EQ(got.size(), r.blocked ? 2u : 1u);
        DriverMessage sent{"sleep", std::nullopt, "127.0.0.1", std::nullopt, 8443, 30, pid, 1000, 0};
        if (r.blocked) {
            DriverMessage killed{"sleep",        "PII exfil killed: " + (r.stub->redact("").details.size() == 2 ? std::string("ssn:1, email:2") : std::string("ssn:1")),
                                 "127.0.0.1",    std::nullopt, 8443, 31, pid, 1000, 1};
            EXPECT_EQ(got[0], killed);
        }
        EXPECT_EQ(got.back(), sent);
    }
}

TEST(PollTask, InspectedPayloadIsClippedAndRepaired) {
    auto stub = std::make_shared<StubInspector>(std::vector<std::string>{}, 0, config::PiiAction::Block);
    Rig rig(stub);
    log::Capture cap(true);
    PollLoop loop(std::move(rig.loaded));
    rig.push_send(send_record(7, std::string(4096, 'a'), sizeof(hv_send_event), 65535));
    rig.push_send(send_record(7, "ab\xff" "cd", sizeof(hv_send_event)));
    rig.push_send(send_record(7, "abcdef", sizeof(hv_send_event), 3));
    loop.run_cycle();
    ASSERT_EQ(stub->seen.size(), 3u);
    EXPECT_EQ(stub->seen[0], std::string(4096, 'a'));
    EXPECT_EQ(stub->seen[1], "ab\xef\xbf\xbd" "cd");
    EXPECT_EQ(stub->seen[2], "abc");
    EXPECT_EQ(rig.received().size(), 3u);
}

TEST(PollTask, AClosedQueueEndsTheTaskAtAnEventOrASendButNotAtAType31) {
    struct Row {
        std::string name;
        std::function<void(Rig&)> push;
        Cycle expect;
        std::size_t events_left;
    };
    const Row rows[] = {
        {"nothing to forward: the task goes on", nullptr, Cycle::Idle, 0},
        {"a kernel event", [](Rig& r) {
             r.push_event(event_record(1, 1));
             r.push_event(event_record(1, 2));
         },
         Cycle::Stopped, 1},
        {"a send whose type 31 is dropped first", [](Rig& r) { r.push_send(send_record(0, "ssn")); }, Cycle::Stopped, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(std::make_shared<StubInspector>(std::vector<std::string>{"ssn:1"}, 1, config::PiiAction::Block));
        log::Capture cap(true);
        PollLoop loop(std::move(rig.loaded));
        EXPECT_EQ(rig.kernel->live_attachments(), 18);
        rig.messages.close();
        if (r.push) r.push(rig);
        EXPECT_EQ(loop.run_cycle(), r.expect);
        EXPECT_EQ(rig.kernel->maps.at("events").ring.size(), r.events_left);
        if (r.expect == Cycle::Stopped) {
            EXPECT_EQ(rig.kernel->live_attachments(), 0);
            EXPECT_EQ(loop.run_cycle(), Cycle::Stopped);
            EXPECT_EQ(rig.commands.try_send(C::BlockIp{"10.0.0.1"}), async::TrySend::Closed);
        } else {
            EXPECT_EQ(rig.kernel->live_attachments(), 18);
        }
    }
}

TEST(PollTask, TheTaskSleepsOnlyAfterIdleCyclesAndLogsItsEnd) {
    Rig rig;
    rig.push_event(event_record(1, 1));
    std::vector<std::size_t> sleeps;  // messages received when each sleep began
    std::size_t received = 0;
    auto drain = [&] { received += rig.received().size(); };
    int n = 0;
    PollSleep sleep = [&](std::chrono::milliseconds d) -> async::Task<void> {
        EXPECT_EQ(d, 50ms);
        drain();
        sleeps.push_back(received);
        switch (++n) {
            case 1: rig.push_send(send_record(5, "x")); break;     // a send alone: sleeps again
            case 2: rig.push_event(event_record(11, 2)); break;    // an event: no sleep after it
            case 3:
                rig.messages.close();
                rig.push_event(event_record(12, 2));
                break;
        }
        co_return;
    };
    log::Capture cap(true);
    boost::asio::co_spawn(rig.io, ebpf_poll_task(std::move(rig.loaded), sleep), boost::asio::detached);
    rig.io.run();
    EXPECT_EQ(sleeps, (std::vector<std::size_t>{1, 2, 3}));
    auto errors = warns_and_errors(rig.root, cap);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "ERROR eBPF poll task stopped — kernel event queue closed, kernel programs released"}));
    EXPECT_EQ(rig.kernel->live_attachments(), 0);
}

}  // namespace

namespace {

TEST(PollTask, TheDlpEngineAsInspectorReadsTheActionAtEverySend) {
    EXPECT_EQ(hv::ebpf_loader::dlp_send_inspector(nullptr), nullptr);
    auto engine = std::make_shared<hv::secrets::DlpEngine>();
    auto inspector = hv::ebpf_loader::dlp_send_inspector(engine);
    ASSERT_NE(inspector, nullptr);
    auto found = inspector->redact("ssn=078-05-1120 mail john@example.com");
    EXPECT_EQ(found.details, (std::vector<std::string>{"ssn:1", "email:1"}));
    EXPECT_EQ(found.count, 2u);
    EXPECT_EQ(inspector->pii_action(), hv::config::PiiAction::Block);
    engine->set_pii_action(hv::config::PiiAction::Redact);
    EXPECT_EQ(inspector->pii_action(), hv::config::PiiAction::Redact);
}

}  // namespace
