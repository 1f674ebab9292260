// apply_command against the in-memory kernel: one table of commands, each with every log line it
// must write (DEBUG and up, exactly) and what it must leave in the maps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <vector>

#include "ebpf_loader/apply.hpp"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/support.hpp"
#include "support/ebpf/fake_kernel.hpp"

namespace {

using namespace hv;
using namespace hv::ebpf_loader;
using hv::test::FakeKernel;
using hv::test::LoaderRoot;
namespace fs = std::filesystem;
using C = EbpfCommand;
using Bytes = std::vector<uint8_t>;

Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}
template <class K>
Bytes kb(const K& key) {
    return Bytes(key.begin(), key.end());
}
Bytes inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return kb(make_inode_key(st.st_ino, kernel_device(st.st_dev)));
}
// "dev=D ino=I" as the command lines show them.
std::string dev_ino_words(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return "dev=" + std::to_string((major(st.st_dev) << 20) | minor(st.st_dev)) + " ino=" + std::to_string(st.st_ino);
}
const Bytes kSentinel(16, 0);

struct ApplyEnv {
    std::shared_ptr<FakeKernel> kernel = FakeKernel::standard();
    LoaderRoot root;
};

struct ApplyCase {
    std::string name;
    std::function<void(ApplyEnv&)> setup;                          // maps, files
    std::function<std::vector<EbpfCommand>(const ApplyEnv&)> before;  // applied before the capture
    std::function<std::vector<EbpfCommand>(const ApplyEnv&)> commands;
    std::function<std::vector<std::string>(const ApplyEnv&)> lines;  // every line, DEBUG and up
    std::function<void(const FakeKernel&, const ApplyEnv&)> check;
};

auto cmds(std::vector<EbpfCommand> v) {
    return [v](const ApplyEnv&) { return v; };
}
auto lines(std::vector<std::string> v) {
    return [v](const ApplyEnv&) { return v; };
}
auto silent() { return lines({}); }

std::vector<ApplyCase> apply_cases() {
    std::vector<ApplyCase> c;
    c.push_back({"BlockIp writes the address key", nullptr, nullptr, cmds({C::BlockIp{"10.0.0.5"}}),
                 lines({"INFO eBPF: blocked IP 10.0.0.5"}), [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_ips"), 1u);
                     EXPECT_EQ(k.value("blocked_ips", b({5, 0, 0, 10})), b({1}));
                 }});
    c.push_back({"addresses that are not dotted-quad IPv4, exactly as received", nullptr, nullptr,
                 cmds({C::BlockIp{" 10.0.0.5"}, C::BlockIp{"10.0.0.256"}, C::BlockIp{"fe80::1"}, C::BlockIp{"example"},
                       C::BlockIp{"10.0.0.5 "}, C::BlockIp{std::string("10.0.0.5\0x", 10)}, C::UnblockIp{"10.0.0"},
                       C::AllowKeyDestinationIp{"::ffff:10.0.0.5"}, C::BlockSends{"10.0.0.5/32", 7}}),
                 silent(), [](const FakeKernel& k, const ApplyEnv&) {
                     for (const char* m : {"blocked_ips", "key_allowed_ips", "blocked_sends"}) EXPECT_EQ(k.maps.at(m).writes, 0u) << m;
                 }});
    c.push_back({"a missing or misfit map: no write, no line",
                 [](ApplyEnv& e) {
                     e.kernel->maps.erase("blocked_ips");
                     e.kernel->maps["key_allowed_ips"].info.value_size = 4;
                     e.kernel->maps["agent_descendants"].info.kind = MapKind::Array;
                     e.kernel->maps.erase("config_map");
                     e.kernel->maps["daemon_pid_map"].info.value_size = 8;
                     e.kernel->maps.erase("blocked_dir_inodes");
                     e.kernel->maps.erase("contained_allowed_exec");
                     e.root.dir("d");
                 },
                 nullptr,
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockIp{"10.0.0.5"},       C::AllowKeyDestinationIp{"10.0.0.5"},
                                                     C::TrackAgentPid{7},          C::SetEnforce{true},
                                                     C::SetDlp{true},              C::SetDaemonPid{7},
                                                     C::BlockDir{(e.root / "d").string()}, C::ClearBlockedDirs{},
                                                     C::AllowContainedExec{"git"}};
                 },
                 silent(), [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.maps.at("key_allowed_ips").writes, 0u);
                     EXPECT_EQ(k.maps.at("agent_descendants").writes, 0u);
                     EXPECT_EQ(k.maps.at("daemon_pid_map").writes, 0u);
                 }});
    c.push_back({"a failed write is logged all the same",
                 [](ApplyEnv& e) {
                     for (const char* m : {"blocked_ips", "config_map", "contained_pids"}) e.kernel->maps[m].update_errno = ENOMEM;
                     e.kernel->maps["config_map"].entries[b({0, 0, 0, 0})] = b({1, 0, 1, 1, 0, 0, 0, 0});
                 },
                 nullptr, cmds({C::BlockIp{"10.0.0.5"}, C::SetEnforce{false}, C::ContainPid{9}}),
                 lines({"INFO eBPF: blocked IP 10.0.0.5", "INFO eBPF: enforce_blocks = false",
                        "INFO eBPF: contained PID 9 — tamper protection active"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_ips"), 0u);
                     EXPECT_EQ(k.value("config_map", b({0, 0, 0, 0})), b({1, 0, 1, 1, 0, 0, 0, 0}));
                 }});
    c.push_back({"UnblockIp and AllowKeyDestinationIp", nullptr, cmds({C::BlockIp{"10.0.0.5"}, C::BlockIp{"10.0.0.6"}}),
                 cmds({C::UnblockIp{"10.0.0.5"}, C::UnblockIp{"10.9.9.9"}, C::AllowKeyDestinationIp{"10.0.0.1"}}),
                 lines({"INFO eBPF: unblocked IP 10.0.0.5", "INFO eBPF: unblocked IP 10.9.9.9",
                        "INFO eBPF: allowed key destination IP 10.0.0.1"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_ips"), 1u);
                     EXPECT_TRUE(k.value("blocked_ips", b({6, 0, 0, 10})));
                     EXPECT_EQ(k.value("key_allowed_ips", b({1, 0, 0, 10})), b({1}));
                 }});
    c.push_back({"SetEnforce and SetDlp change only their byte",
                 [](ApplyEnv& e) { e.kernel->maps["config_map"].entries[b({0, 0, 0, 0})] = b({1, 0, 1, 1, 0, 0, 0, 0}); },
                 nullptr, cmds({C::SetEnforce{false}}), lines({"INFO eBPF: enforce_blocks = false"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.value("config_map", b({0, 0, 0, 0})), b({1, 0, 0, 1, 0, 0, 0, 0}));
                 }});
    c.push_back({"SetDlp both ways, the other bytes kept",
                 [](ApplyEnv& e) { e.kernel->maps["config_map"].entries[b({0, 0, 0, 0})] = b({1, 1, 0, 1, 9, 8, 7, 6}); },
                 nullptr, cmds({C::SetDlp{false}, C::SetEnforce{true}, C::SetDlp{true}, C::SetDlp{false}}),
                 lines({"INFO eBPF: dlp_enabled = false", "INFO eBPF: enforce_blocks = true", "INFO eBPF: dlp_enabled = true",
                        "INFO eBPF: dlp_enabled = false"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.value("config_map", b({0, 0, 0, 0})), b({1, 1, 1, 0, 9, 8, 7, 6}));
                 }});
    c.push_back({"a failed config read does nothing, silently",
                 [](ApplyEnv& e) {
                     e.kernel->maps["config_map"].entries[b({0, 0, 0, 0})] = b({1, 0, 1, 1, 0, 0, 0, 0});
                     e.kernel->maps["config_map"].lookup_errno = EIO;
                 },
                 nullptr, cmds({C::SetEnforce{false}, C::SetDlp{false}}), silent(),
                 [](const FakeKernel& k, const ApplyEnv&) { EXPECT_EQ(k.maps.at("config_map").writes, 0u); }});
    c.push_back({"BlockSends: pid, then the address key", nullptr, nullptr, cmds({C::BlockSends{"127.0.0.1", 4242}}),
                 lines({"INFO eBPF: blocked sends from pid 4242 to 127.0.0.1"}), [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.value("blocked_sends", b({0x92, 0x10, 0, 0, 1, 0, 0, 0x7f})), b({1}));
                 }});
    c.push_back({"pids", nullptr, cmds({C::ContainPid{12}}),
                 cmds({C::TrackAgentPid{4242}, C::ContainPid{11}, C::ReleasePid{12}, C::SetDaemonPid{777}}),
                 lines({"INFO eBPF: tracking agent PID 4242 (cmdline-detected) — kernel events captured",
                        "INFO eBPF: contained PID 11 — tamper protection active", "INFO eBPF: released PID 12 from containment",
                        "INFO eBPF: daemon PID set to 777 (exempt from tamper protection)"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.value("agent_descendants", b({0x92, 0x10, 0, 0})), b({1}));
                     EXPECT_EQ(k.size("contained_pids"), 1u);
                     EXPECT_TRUE(k.value("contained_pids", b({11, 0, 0, 0})));
                     EXPECT_EQ(k.value("daemon_pid_map", b({0, 0, 0, 0})), b({0x09, 0x03, 0, 0}));
                 }});
    c.push_back({"contained exec names: 15 bytes kept; disallowing never logs", nullptr, nullptr,
                 cmds({C::AllowContainedExec{"abcdefghijklmnopqrst"}, C::AllowContainedExec{"git"},
                       C::DisallowContainedExec{"abcdefghijklmnopqrst"}, C::DisallowContainedExec{"not-there"}}),
                 lines({"INFO eBPF: allowed exec 'abcdefghijklmnopqrst' for contained processes",
                        "INFO eBPF: allowed exec 'git' for contained processes"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("contained_allowed_exec"), 1u);
                     EXPECT_TRUE(k.value("contained_allowed_exec", kb(make_comm_key("git"))));
                 }});
    c.push_back({"BlockDir and SetAllowedDir: sentinel and directory; a link to a directory is followed",
                 [](ApplyEnv& e) {
                     e.root.dir("a");
                     e.root.dir("real");
                     fs::create_directory_symlink(e.root / "real", e.root / "link");
                 },
                 nullptr,
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockDir{(e.root / "a").string()},
                                                     C::SetAllowedDir{(e.root / "link").string()}};
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<std::string>{
                         "INFO eBPF: blocked directory " + dev_ino_words(e.root / "a") +
                             " ($ROOT/a) — all files inside blocked for agents",
                         "INFO eBPF: allowed directory " + dev_ino_words(e.root / "real") +
                             " ($ROOT/link) — files outside blocked for agents"};
                 },
                 [](const FakeKernel& k, const ApplyEnv& e) {
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 2u);
                     EXPECT_TRUE(k.value("blocked_dir_inodes", kSentinel));
                     EXPECT_TRUE(k.value("blocked_dir_inodes", inode_of(e.root / "a")));
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 2u);
                     EXPECT_TRUE(k.value("allowed_dir_inodes", inode_of(e.root / "real")));
                 }});
    c.push_back({"directory commands on what is no directory",
                 [](ApplyEnv& e) { e.root.file("f"); }, nullptr,
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockDir{(e.root / "f").string()},
                                                     C::SetAllowedDir{(e.root / "missing").string()}, C::BlockDir{""}};
                 },
                 lines({"WARN eBPF: BlockDir — not a directory: $ROOT/f",
                        "WARN eBPF: SetAllowedDir — not a directory: $ROOT/missing", "WARN eBPF: BlockDir — not a directory: "}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 0u);
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 0u);
                 }});
    c.push_back({"clearing empties the whole map",
                 [](ApplyEnv& e) {
                     e.root.dir("a");
                     e.root.dir("b");
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockDir{(e.root / "a").string()}, C::BlockDir{(e.root / "b").string()},
                                                     C::SetAllowedDir{(e.root / "a").string()}};
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::ClearBlockedDirs{}, C::ClearAllowedDirs{}, C::ClearAllowedDirs{},
                                                     C::BlockDir{(e.root / "b").string()}};
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<std::string>{"INFO eBPF: cleared blocked directory restrictions",
                                                     "INFO eBPF: cleared allowed directory restrictions",
                                                     "INFO eBPF: cleared allowed directory restrictions",
                                                     "INFO eBPF: blocked directory " + dev_ino_words(e.root / "b") +
                                                         " ($ROOT/b) — all files inside blocked for agents"};
                 },
                 [](const FakeKernel& k, const ApplyEnv& e) {
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 0u);
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 2u);
                     EXPECT_TRUE(k.value("blocked_dir_inodes", kSentinel));
                     EXPECT_TRUE(k.value("blocked_dir_inodes", inode_of(e.root / "b")));
                 }});
    c.push_back({"keeping only the listed directories; with none of them a directory, nothing",
                 [](ApplyEnv& e) {
                     e.root.dir("a");
                     e.root.dir("b");
                     e.root.file("f");
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockDir{(e.root / "a").string()}, C::BlockDir{(e.root / "b").string()},
                                                     C::SetAllowedDir{(e.root / "a").string()}};
                 },
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{
                         C::KeepOnlyBlockedDirs{{(e.root / "b").string(), (e.root / "missing").string()}},
                         C::KeepOnlyAllowedDirs{{(e.root / "f").string(), (e.root / "missing").string()}}};
                 },
                 lines({"INFO eBPF: cleared blocked directories no longer listed kept=1 removed=1",
                        "INFO eBPF: cleared allowed directories no longer listed kept=0 removed=2"}),
                 [](const FakeKernel& k, const ApplyEnv& e) {
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 2u);
                     EXPECT_TRUE(k.value("blocked_dir_inodes", kSentinel));
                     EXPECT_TRUE(k.value("blocked_dir_inodes", inode_of(e.root / "b")));
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 0u);
                 }});
    c.push_back({"BlockFile of a regular file: base name and inode",
                 [](ApplyEnv& e) { e.root.file("home/u/.ssh/config"); }, nullptr,
                 [](const ApplyEnv& e) { return std::vector<EbpfCommand>{C::BlockFile{(e.root / "home/u/.ssh/config").string()}}; },
                 [](const ApplyEnv& e) {
                     return std::vector<std::string>{
                         "INFO eBPF: blocked file $ROOT/home/u/.ssh/config (key=config)",
                         "INFO eBPF: blocked inode " + dev_ino_words(e.root / "home/u/.ssh/config") +
                             " ($ROOT/home/u/.ssh/config) — rename/hardlink-proof"};
                 },
                 [](const FakeKernel& k, const ApplyEnv& e) {
                     EXPECT_EQ(k.value("blocked_files", kb(make_file_key("config"))), b({1}));
                     EXPECT_EQ(k.value("blocked_inodes", inode_of(e.root / "home/u/.ssh/config")), b({1}));
                 }});
    c.push_back({"BlockFile: a relative path and a directory get the name key only",
                 [](ApplyEnv& e) { e.root.dir("d"); }, nullptr,
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::BlockFile{"config"}, C::BlockFile{(e.root / "d").string()}};
                 },
                 lines({"INFO eBPF: blocked file config (key=config)", "INFO eBPF: blocked file $ROOT/d (key=d)"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_files"), 2u);
                     EXPECT_EQ(k.size("blocked_inodes"), 0u);
                 }});
    c.push_back({"BlockFile without the name map still blocks the inode",
                 [](ApplyEnv& e) {
                     e.kernel->maps["blocked_files"].info.key_size = 64;
                     e.root.file("f");
                 },
                 nullptr, [](const ApplyEnv& e) { return std::vector<EbpfCommand>{C::BlockFile{(e.root / "f").string()}}; },
                 [](const ApplyEnv& e) {
                     return std::vector<std::string>{"INFO eBPF: blocked inode " + dev_ino_words(e.root / "f") +
                                                     " ($ROOT/f) — rename/hardlink-proof"};
                 },
                 [](const FakeKernel& k, const ApplyEnv&) { EXPECT_EQ(k.size("blocked_inodes"), 1u); }});
    c.push_back({"UnblockFile removes the name key and the inode key, silently",
                 [](ApplyEnv& e) { e.root.file("home/u/.ssh/config"); },
                 [](const ApplyEnv& e) { return std::vector<EbpfCommand>{C::BlockFile{(e.root / "home/u/.ssh/config").string()}}; },
                 [](const ApplyEnv& e) {
                     return std::vector<EbpfCommand>{C::UnblockFile{(e.root / "home/u/.ssh/config").string()},
                                                     C::UnblockFile{(e.root / "home/u/.ssh/config").string()},
                                                     C::UnblockFile{"never-blocked"}};
                 },
                 silent(), [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_files"), 0u);
                     EXPECT_EQ(k.size("blocked_inodes"), 0u);
                 }});
    c.push_back({"UnblockFile of a path that is gone: the name key only, and a DEBUG line",
                 [](ApplyEnv& e) { e.root.file("gone"); },
                 [](const ApplyEnv& e) { return std::vector<EbpfCommand>{C::BlockFile{(e.root / "gone").string()}}; },
                 [](const ApplyEnv& e) {
                     fs::remove(e.root / "gone");
                     return std::vector<EbpfCommand>{C::UnblockFile{(e.root / "gone").string()}};
                 },
                 lines({"DEBUG eBPF: unblocked file $ROOT/gone by name only — the path no longer exists"}),
                 [](const FakeKernel& k, const ApplyEnv&) {
                     EXPECT_EQ(k.size("blocked_files"), 0u);
                     EXPECT_EQ(k.size("blocked_inodes"), 1u);
                 }});
    return c;
}

TEST(ApplyCommand, TableOfCommands) {
    log::set_filter("debug");
    for (const auto& tc : apply_cases()) {
        SCOPED_TRACE(tc.name);
        ApplyEnv env;
        if (tc.setup) tc.setup(env);
        auto backend = hv::test::fake_backend(env.kernel);
        auto object = backend->open("halvorin.bpf.o");
        ASSERT_TRUE(object);
        ASSERT_TRUE((*object)->load({}, {}));
        {
            log::Capture quiet(true);
            if (tc.before)
                for (const auto& cmd : tc.before(env)) apply_command(**object, cmd);
        }
        for (auto& [name, m] : env.kernel->maps) m.writes = 0;
        log::Capture cap(true);
        for (const auto& cmd : tc.commands(env)) apply_command(**object, cmd);
        EXPECT_EQ(env.root.lines(cap, log::Level::Debug), tc.lines(env));
        if (tc.check) tc.check(*env.kernel, env);
    }
    log::set_filter("info");
}

}  // namespace
