#include <gtest/gtest.h>

#include <thread>

#include "common/async.hpp"
#include "common/log.hpp"
#include "ebpf_loader/command.hpp"
#include "main/kernel_rules.hpp"
#include "support/ebpf/command_slot.hpp"

using namespace hv;
namespace asio = boost::asio;
using ebpf_loader::EbpfCommand;

namespace {

using Loader = hv::test::CommandSlotDrain;

}  // namespace

TEST(KernelRules, EachCallbackBuildsItsCommand) {
    struct Case {
        const char* what;
        std::function<void(daemon::KernelRuleCallbacks&)> call;
        EbpfCommand expected;
    } cases[] = {
        {"block file", [](auto& cb) { cb.on_file_block("/etc/shadow", true); }, EbpfCommand::BlockFile{"/etc/shadow"}},
        {"unblock file", [](auto& cb) { cb.on_file_block("/etc/shadow", false); },
         EbpfCommand::UnblockFile{"/etc/shadow"}},
        {"allowed dir", [](auto& cb) { cb.on_allowed_dir("/home/u/src"); }, EbpfCommand::SetAllowedDir{"/home/u/src"}},
        {"clear allowed", [](auto& cb) { cb.on_allowed_dir(""); }, EbpfCommand::ClearAllowedDirs{}},
        {"blanks are a path", [](auto& cb) { cb.on_allowed_dir("  "); }, EbpfCommand::SetAllowedDir{"  "}},
        {"block dir", [](auto& cb) { cb.on_dir_block("/srv"); }, EbpfCommand::BlockDir{"/srv"}},
        {"clear blocked", [](auto& cb) { cb.on_dir_block(""); }, EbpfCommand::ClearBlockedDirs{}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loader l;
        l.start();
        auto cb = daemon::make_kernel_rule_callbacks(l.slot);
        c.call(cb);
        auto got = l.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expected);
    }
}

TEST(KernelRules, FullChannelQueues64AndWarnsOnceForThe65th) {
    log::Capture cap(true);
    Loader l;
    l.start();
    auto cb = daemon::make_kernel_rule_callbacks(l.slot);
    for (int i = 0; i < 65; ++i) cb.on_dir_block("/blocked/" + std::to_string(i));
    auto got = l.drain();
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), EbpfCommand(EbpfCommand::BlockDir{"/blocked/0"}));
    EXPECT_EQ(got.back(), EbpfCommand(EbpfCommand::BlockDir{"/blocked/63"}));
    auto warns = cap.find("Kernel rule dropped");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("command"), "BlockDir(\"/blocked/64\")");
    EXPECT_EQ(*warns[0].field("reason"), "command channel full");
}

TEST(KernelRules, EmptySlotSendsNothingAndSaysWhy) {
    log::Capture cap(true);
    Loader l;  // the loader never started
    auto cb = daemon::make_kernel_rule_callbacks(l.slot);
    cb.on_file_block("/x", true);
    // A loader that starts later does not get the dropped rule.
    l.start();
    EXPECT_TRUE(l.drain().empty());
    auto warns = cap.find("Kernel rule dropped");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("command"), "BlockFile(\"/x\")");
    EXPECT_EQ(*warns[0].field("reason"), "eBPF loader not running");
}

TEST(KernelRules, BusyOrClosedSlotDropsWithoutWaiting) {
    log::Capture cap(true);
    Loader l;
    l.start();
    auto cb = daemon::make_kernel_rule_callbacks(l.slot);
    {
        auto held = l.slot->hold_for_writing();
        // From another thread, as a route would: it must return at once.
        std::thread([&] { cb.on_allowed_dir(""); }).join();
    }
    l.rx.close();
    cb.on_dir_block("");
    auto warns = cap.find("Kernel rule dropped");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(*warns[0].field("command"), "ClearAllowedDirs");
    EXPECT_EQ(*warns[0].field("reason"), "command slot busy");
    EXPECT_EQ(*warns[1].field("command"), "ClearBlockedDirs");
    EXPECT_EQ(*warns[1].field("reason"), "command channel closed");
}

TEST(EbpfCommand, TwentyVariantsInOrderWithTheirDiagnosticForm) {
    EXPECT_EQ(EbpfCommand::kVariants, 20u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::BlockFile{}).value.index(), 0u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::SetEnforce{}).value.index(), 4u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::SetDlp{}).value.index(), 5u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::SetAllowedDir{}).value.index(), 8u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::TrackAgentPid{}).value.index(), 12u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::DisallowContainedExec{}).value.index(), 17u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::KeepOnlyAllowedDirs{}).value.index(), 18u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::KeepOnlyBlockedDirs{}).value.index(), 19u);
    EXPECT_EQ(EbpfCommand(EbpfCommand::KeepOnlyBlockedDirs{{"/a", "/b\""}}).describe(),
              "KeepOnlyBlockedDirs([\"/a\", \"/b\\\"\"])");
    EXPECT_EQ(EbpfCommand(EbpfCommand::KeepOnlyAllowedDirs{}).name(), "KeepOnlyAllowedDirs");
    EXPECT_EQ(EbpfCommand(EbpfCommand::BlockSends{"10.0.0.1", 42}).describe(),
              "BlockSends { dest: \"10.0.0.1\", pid: 42 }");
    EXPECT_EQ(EbpfCommand(EbpfCommand::SetDlp{true}).describe(), "SetDlp(true)");
    EXPECT_EQ(EbpfCommand(EbpfCommand::TrackAgentPid{7}).describe(), "TrackAgentPid(7)");
    EXPECT_EQ(EbpfCommand(EbpfCommand::BlockFile{"a\"b\n"}).describe(), "BlockFile(\"a\\\"b\\n\")");
}
