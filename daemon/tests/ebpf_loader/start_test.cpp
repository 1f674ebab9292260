// ebpf_loader start-up against the in-memory kernel: one table of kernels, roots and rules files,
// each with the start's outcome, its exact WARN lines, the INFO lines it must log in order, and
// what it must have written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ebpf_loader/attach_report.hpp"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/startup.hpp"
#include "ebpf_loader/support.hpp"
#include "support/ebpf/fake_kernel.hpp"

namespace {

using namespace hv;
using namespace hv::ebpf_loader;
using hv::test::FakeKernel;
using hv::test::LoaderRoot;
namespace fs = std::filesystem;

const std::vector<std::string> kLsm = {
    "halvorin_file_open",     "halvorin_inode_create",        "halvorin_inode_unlink",
    "halvorin_inode_rename",  "halvorin_bprm_check",          "halvorin_socket_connect",
    "halvorin_socket_sendmsg", "halvorin_file_mprotect",      "halvorin_ptrace_access_check",
    "halvorin_task_kill",     "halvorin_sb_mount",            "halvorin_sb_umount",
    "halvorin_bprm_check_contained", "halvorin_file_open_contained"};
const std::vector<std::string> kHooks = {
    "file_open",      "inode_create",  "inode_unlink",        "inode_rename", "bprm_check_security",
    "socket_connect", "socket_sendmsg", "file_mprotect",      "ptrace_access_check", "task_kill",
    "sb_mount",       "sb_umount",     "bprm_check_security", "file_open"};

std::vector<uint8_t> key_bytes(const auto& key) { return std::vector<uint8_t>(key.begin(), key.end()); }

std::optional<std::vector<uint8_t>> inode_entry(const FakeKernel& k, const std::string& map, const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return k.value(map, key_bytes(make_inode_key(st.st_ino, kernel_device(st.st_dev))));
}

struct Case {
    std::string name;
    std::function<void(FakeKernel&, const LoaderRoot&)> setup;
    std::optional<std::string> error;  // the start fails with exactly this
    std::function<std::vector<std::string>(const LoaderRoot&)> warns;  // every WARN line, in order
    std::vector<std::string> infos;    // INFO lines that must come, in this order
    std::vector<std::string> no_infos;  // INFO lines that must not come
    std::function<void(const FakeKernel&, const LoaderRoot&)> check;
};

std::function<std::vector<std::string>(const LoaderRoot&)> none() {
    return [](const LoaderRoot&) { return std::vector<std::string>{}; };
}
std::function<std::vector<std::string>(const LoaderRoot&)> exactly(std::vector<std::string> lines) {
    return [lines](const LoaderRoot&) { return lines; };
}

const std::string kAllLsmFailed =
    "WARN ALL LSM hooks failed to attach — kernel telemetry is DEGRADED. Check CONFIG_BPF_LSM=y and that 'bpf' is "
    "in /sys/kernel/security/lsm failed=14";
const std::string kEperm = "the BPF_PROG_LOAD syscall failed: Operation not permitted (os error 1)";

void write_rules(const LoaderRoot& root, std::string_view text) { root.file("etc/halvorin/file-access-rules.json", text); }

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"every program accepted", nullptr, std::nullopt, none(),
                 {"INFO Loading BPF object: $ROOT/usr/lib/halvorin/halvorin.bpf.o", "INFO Attached LSM: halvorin_file_open",
                  "INFO Attached LSM: halvorin_file_open_contained", "INFO All LSM hooks attached cleanly attached=14",
                  "INFO Attached cgroup: halvorin_connect4", "INFO Attached cgroup: halvorin_connect6",
                  "INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1",
                  "INFO Seeded 8 unconditional file blocks (credential access + persistence/injection)",
                  "INFO Seeded 0 credential-file inode blocks across 1 home(s) (rename/hardlink-proof)",
                  "INFO eBPF: registered daemon PID $PID (exempt from tamper protection)",
                  "INFO eBPF: loaded 73 allowed exec binaries for contained processes",
                  "INFO Halvorin eBPF subsystem loaded — forwarding events to daemon pipeline",
                  "INFO Events ring buffer map taken (persistent consumer)"},
                 {},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.value_of("config_map", uint32_t{0}), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 0}));
                     uint32_t pid = ::getpid();
                     auto pid_bytes = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&pid), reinterpret_cast<uint8_t*>(&pid) + 4);
                     EXPECT_EQ(k.value_of("daemon_pid_map", uint32_t{0}), pid_bytes);
                     EXPECT_EQ(k.size("blocked_files"), 8u);
                     for (const char* n : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "credentials", ".env", "ld.so.preload", "authorized_keys"})
                         EXPECT_EQ(k.value("blocked_files", key_bytes(make_file_key(n))), std::vector<uint8_t>{1}) << n;
                     EXPECT_EQ(k.size("contained_allowed_exec"), 73u);
                     EXPECT_TRUE(k.value("contained_allowed_exec", key_bytes(make_comm_key("python3"))));
                     EXPECT_TRUE(k.value("contained_allowed_exec", key_bytes(make_comm_key("which"))));
                     EXPECT_EQ(k.size("blocked_inodes"), 0u);
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 0u);
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 0u);
                     EXPECT_EQ(k.live_attachments(), 18);
                     EXPECT_TRUE(k.maps.at("events").taken && k.maps.at("send_events").taken && k.maps.at("drop_counters").taken);
                     for (size_t i = 0; i < kLsm.size(); ++i) EXPECT_EQ(k.programs.at(kLsm[i]).hook, kHooks[i]);
                     EXPECT_EQ(k.load_request.size(), 18u);
                     EXPECT_FALSE(k.btf_held);
                     auto report = attach_report();
                     EXPECT_TRUE(report.started);
                     EXPECT_EQ(report.attached.size(), 18u);
                     EXPECT_EQ(report.attached.front(), "halvorin_file_open");
                     EXPECT_EQ(report.attached.back(), "halvorin_connect6");
                     EXPECT_TRUE(report.refused.empty());
                     EXPECT_EQ(lsm_program_count(), 14u);
                     EXPECT_EQ(lsm_attached_count(report), 14u);
                 }});
    c.push_back({"kernel BTF unreadable",
                 [](FakeKernel& k, const LoaderRoot&) { k.btf_error = Error("no vmlinux BTF"); },
                 "Failed to load BTF — ensure kernel has CONFIG_DEBUG_INFO_BTF=y: no vmlinux BTF", none(),
                 {"INFO Loading BPF object: $ROOT/usr/lib/halvorin/halvorin.bpf.o"}, {},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_TRUE(k.opened_path.empty());
                     EXPECT_FALSE(attach_report().started);
                 }});
    c.push_back({"object unreadable",
                 [](FakeKernel& k, const LoaderRoot&) { k.open_error = Error("not an ELF file"); },
                 "Failed to load BPF object — ensure BPF LSM is enabled: not an ELF file", none(), {}, {},
                 [](const FakeKernel& k, const LoaderRoot&) { EXPECT_FALSE(k.btf_held); }});
    c.push_back({"object rejected by the kernel",
                 [](FakeKernel& k, const LoaderRoot&) { k.object_error = Error::os(EINVAL, "load map events"); },
                 "Failed to load BPF object — ensure BPF LSM is enabled: load map events: Invalid argument (os error 22)",
                 none(), {}, {"INFO Attached cgroup: halvorin_connect4"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.live_attachments(), 0);
                     EXPECT_FALSE(k.btf_held);
                     EXPECT_FALSE(attach_report().started);
                 }});
    c.push_back({"object path from HALVORIN_BPF_PATH",
                 [](FakeKernel&, const LoaderRoot& r) { setenv("HALVORIN_BPF_PATH", (r / "x.o").c_str(), 1); },
                 std::nullopt, none(), {"INFO Loading BPF object: $ROOT/x.o"}, {},
                 [](const FakeKernel& k, const LoaderRoot& r) { EXPECT_EQ(k.opened_path, (r / "x.o").string()); }});
    c.push_back({"HALVORIN_BPF_PATH not valid UTF-8 gives the default path",
                 [](FakeKernel&, const LoaderRoot&) { setenv("HALVORIN_BPF_PATH", "/tmp/\xff.o", 1); },
                 std::nullopt, none(), {"INFO Loading BPF object: $ROOT/usr/lib/halvorin/halvorin.bpf.o"}, {}, nullptr});
    c.push_back({"object without halvorin_task_kill",
                 [](FakeKernel& k, const LoaderRoot&) { k.programs.erase("halvorin_task_kill"); }, std::nullopt,
                 exactly({"WARN LSM program not found: halvorin_task_kill",
                          "WARN eBPF telemetry partially degraded — some LSM hooks failed to attach attached=13 failed=1"}),
                 {"INFO Attached LSM: halvorin_ptrace_access_check", "INFO Attached LSM: halvorin_sb_mount",
                  "INFO Events ring buffer map taken (persistent consumer)"},
                 {"INFO Attached LSM: halvorin_task_kill"},
                 [](const FakeKernel&, const LoaderRoot&) {
                     auto report = attach_report();
                     EXPECT_EQ(report.attached.size(), 17u);
                     ASSERT_EQ(report.refused.size(), 1u);
                     EXPECT_EQ(report.refused[0], (RefusedProgram{"halvorin_task_kill", AttachStage::Missing, "not in the object"}));
                     EXPECT_EQ(lsm_attached_count(report), 13u);
                 }});
    c.push_back({"every LSM program refused by the kernel",
                 [](FakeKernel& k, const LoaderRoot&) {
                     for (const auto& n : kLsm) k.programs[n].load_error = Error::os(EPERM, "the BPF_PROG_LOAD syscall failed");
                 },
                 std::nullopt,
                 [](const LoaderRoot&) {
                     std::vector<std::string> w;
                     for (size_t i = 0; i < kLsm.size(); ++i)
                         w.push_back("WARN LSM load failed — skipping (kernel may lack this hook) prog=" + kLsm[i] +
                                     " hook=" + kHooks[i] + " err=" + kEperm);
                     w.push_back(kAllLsmFailed);
                     return w;
                 },
                 {"INFO Attached cgroup: halvorin_connect4", "INFO Attached cgroup: halvorin_connect6",
                  "INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1",
                  "INFO Halvorin eBPF subsystem loaded — forwarding events to daemon pipeline",
                  "INFO Events ring buffer map taken (persistent consumer)"},
                 {"INFO Attached LSM: halvorin_file_open"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.live_attachments(), 4);
                     auto report = attach_report();
                     EXPECT_EQ(report.attached, (std::vector<std::string>{"handle_fork", "handle_exit", "halvorin_connect4", "halvorin_connect6"}));
                     ASSERT_EQ(report.refused.size(), 14u);
                     EXPECT_EQ(report.refused[13], (RefusedProgram{"halvorin_file_open_contained", AttachStage::Load, kEperm}));
                     EXPECT_EQ(lsm_attached_count(report), 0u);
                 }});
    // The object's two file_open programs have twins that record only base names.
    const std::vector<std::pair<std::string, std::string>> twins = {
        {"halvorin_file_open", "halvorin_file_open_basename"},
        {"halvorin_file_open_contained", "halvorin_file_open_contained_basename"}};
    auto add_twins = [twins](FakeKernel& k) {
        for (const auto& [prog, twin] : twins) k.programs[twin].info = {ProgramKind::Lsm, "file_open"};
    };
    const std::string kEacces = "the BPF_PROG_LOAD syscall failed: Permission denied (os error 13)";
    c.push_back({"base-name twins stay unloaded while their programs load",
                 [add_twins](FakeKernel& k, const LoaderRoot&) { add_twins(k); }, std::nullopt, none(),
                 {"INFO Attached LSM: halvorin_file_open", "INFO Attached LSM: halvorin_file_open_contained",
                  "INFO All LSM hooks attached cleanly attached=14"},
                 {"INFO Attached LSM: halvorin_file_open_basename"},
                 [twins](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.load_request.size(), 18u);
                     EXPECT_EQ(k.fallbacks, (std::map<std::string, std::string>(twins.begin(), twins.end())));
                     for (const auto& [prog, twin] : twins) {
                         EXPECT_FALSE(k.programs.at(twin).loaded) << twin;
                         EXPECT_EQ(k.programs.at(twin).attachments, 0) << twin;
                         EXPECT_EQ(k.programs.at(twin).hook, "file_open") << twin;
                     }
                     EXPECT_EQ(k.live_attachments(), 18);
                 }});
    c.push_back({"file_open programs refused: their base-name twins attach in their place",
                 [add_twins](FakeKernel& k, const LoaderRoot&) {
                     add_twins(k);
                     for (const char* n : {"halvorin_file_open", "halvorin_file_open_contained"})
                         k.programs[n].load_error = Error::os(EACCES, "the BPF_PROG_LOAD syscall failed");
                 },
                 std::nullopt,
                 exactly({"WARN LSM load failed — attaching its base-name twin (file records name only the file) "
                          "prog=halvorin_file_open twin=halvorin_file_open_basename hook=file_open err=" + kEacces,
                          "WARN LSM load failed — attaching its base-name twin (file records name only the file) "
                          "prog=halvorin_file_open_contained twin=halvorin_file_open_contained_basename hook=file_open "
                          "err=" + kEacces}),
                 {"INFO Attached LSM: halvorin_file_open_basename", "INFO Attached LSM: halvorin_inode_create",
                  "INFO Attached LSM: halvorin_file_open_contained_basename",
                  "INFO All LSM hooks attached cleanly attached=14"},
                 {},
                 [twins](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.load_request.size(), 18u) << "twins are not asked for up front";
                     for (const auto& [prog, twin] : twins) {
                         EXPECT_EQ(k.programs.at(prog).attachments, 0) << prog;
                         EXPECT_EQ(k.programs.at(twin).attachments, 1) << twin;
                         EXPECT_EQ(k.programs.at(twin).hook, "file_open") << twin;
                     }
                     EXPECT_EQ(k.live_attachments(), 18);
                     auto report = attach_report();
                     EXPECT_EQ(report.attached.front(), "halvorin_file_open_basename");
                     EXPECT_EQ(report.attached[13], "halvorin_file_open_contained_basename");
                     EXPECT_TRUE(report.refused.empty());
                     EXPECT_EQ(lsm_attached_count(report), 14u) << "the hooks all run";
                 }});
    // Create, unlink and rename have twins too: a kernel that refuses the walk of their dentries
    // keeps their denials, with base names in their records.
    const std::vector<std::tuple<std::string, std::string, std::string>> inode_twins = {
        {"halvorin_inode_create", "halvorin_inode_create_basename", "inode_create"},
        {"halvorin_inode_unlink", "halvorin_inode_unlink_basename", "inode_unlink"},
        {"halvorin_inode_rename", "halvorin_inode_rename_basename", "inode_rename"}};
    c.push_back({"inode programs refused: their base-name twins attach in their place",
                 [inode_twins](FakeKernel& k, const LoaderRoot&) {
                     for (const auto& [prog, twin, hook] : inode_twins) {
                         k.programs[twin].info = {ProgramKind::Lsm, hook};
                         k.programs[prog].load_error = Error::os(EACCES, "the BPF_PROG_LOAD syscall failed");
                     }
                 },
                 std::nullopt,
                 exactly({"WARN LSM load failed — attaching its base-name twin (file records name only the file) "
                          "prog=halvorin_inode_create twin=halvorin_inode_create_basename hook=inode_create err=" + kEacces,
                          "WARN LSM load failed — attaching its base-name twin (file records name only the file) "
                          "prog=halvorin_inode_unlink twin=halvorin_inode_unlink_basename hook=inode_unlink err=" + kEacces,
                          "WARN LSM load failed — attaching its base-name twin (file records name only the file) "
                          "prog=halvorin_inode_rename twin=halvorin_inode_rename_basename hook=inode_rename err=" + kEacces}),
                 {"INFO Attached LSM: halvorin_inode_create_basename", "INFO Attached LSM: halvorin_inode_unlink_basename",
                  "INFO Attached LSM: halvorin_inode_rename_basename", "INFO All LSM hooks attached cleanly attached=14"},
                 {},
                 [inode_twins](const FakeKernel& k, const LoaderRoot&) {
                     for (const auto& [prog, twin, hook] : inode_twins) {
                         EXPECT_EQ(k.programs.at(prog).attachments, 0) << prog;
                         EXPECT_EQ(k.programs.at(twin).attachments, 1) << twin;
                         EXPECT_EQ(k.programs.at(twin).hook, hook) << twin;
                         EXPECT_EQ(k.fallbacks.at(prog), twin);
                     }
                     auto report = attach_report();
                     EXPECT_TRUE(report.refused.empty());
                     EXPECT_EQ(lsm_attached_count(report), 14u);
                 }});
    c.push_back({"a refused program whose twin is refused too is skipped",
                 [add_twins](FakeKernel& k, const LoaderRoot&) {
                     add_twins(k);
                     k.programs["halvorin_file_open"].load_error = Error::os(EACCES, "the BPF_PROG_LOAD syscall failed");
                     k.programs["halvorin_file_open_basename"].load_error = Error::os(EPERM, "the BPF_PROG_LOAD syscall failed");
                 },
                 std::nullopt,
                 exactly({"WARN LSM load failed — skipping (kernel may lack this hook) prog=halvorin_file_open "
                          "hook=file_open err=" + kEacces,
                          "WARN eBPF telemetry partially degraded — some LSM hooks failed to attach attached=13 failed=1"}),
                 {}, {"INFO Attached LSM: halvorin_file_open_basename"},
                 [kEacces](const FakeKernel&, const LoaderRoot&) {
                     auto report = attach_report();
                     ASSERT_EQ(report.refused.size(), 1u);
                     EXPECT_EQ(report.refused[0], (RefusedProgram{"halvorin_file_open", AttachStage::Load, kEacces}));
                     EXPECT_EQ(lsm_attached_count(report), 13u);
                 }});
    c.push_back({"LSM type mismatch and attach failure",
                 [](FakeKernel& k, const LoaderRoot&) {
                     k.programs["halvorin_sb_mount"].info = {ProgramKind::Tracepoint, "sched/sched_switch"};
                     k.programs["halvorin_inode_rename"].attach_error = Error::os(ENOTSUP, "attach");
                 },
                 std::nullopt,
                 exactly({"WARN LSM attach failed — skipping prog=halvorin_inode_rename hook=inode_rename err=attach: "
                          "Operation not supported (os error 95)",
                          "WARN LSM program type mismatch — skipping prog=halvorin_sb_mount hook=sb_mount err=expected an "
                          "LSM program, found a tracepoint program on sched/sched_switch",
                          "WARN eBPF telemetry partially degraded — some LSM hooks failed to attach attached=12 failed=2"}),
                 {}, {},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(std::count(k.load_request.begin(), k.load_request.end(), "halvorin_sb_mount"), 0);
                     EXPECT_TRUE(k.programs.at("halvorin_sb_mount").hook.empty());
                     auto report = attach_report();
                     ASSERT_EQ(report.refused.size(), 2u);
                     EXPECT_EQ(report.refused[0].stage, AttachStage::Attach);
                     EXPECT_EQ(report.refused[1].stage, AttachStage::TypeMismatch);
                     EXPECT_EQ(lsm_attached_count(report), 12u);
                 }});
    c.push_back({"classic tracepoint accepted, wrong tracepoint refused",
                 [](FakeKernel& k, const LoaderRoot&) {
                     k.programs["handle_fork"].info = {ProgramKind::Tracepoint, "sched/sched_process_fork"};
                     k.programs["handle_exit"].info = {ProgramKind::TracepointBtf, "sched_process_free"};
                 },
                 std::nullopt,
                 exactly({"WARN Tracepoint program type mismatch — skipping prog=handle_exit err=expected a tracepoint "
                          "program on sched/sched_process_exit, found a tp_btf program on sched_process_free"}),
                 {}, {},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.programs.at("handle_fork").attachments, 1);
                     EXPECT_EQ(k.programs.at("handle_exit").attachments, 0);
                 }});
    c.push_back({"tracepoint missing, refused, unattachable",
                 [](FakeKernel& k, const LoaderRoot&) {
                     k.programs.erase("handle_fork");
                     k.programs["handle_exit"].load_error = Error::os(EINVAL, "the BPF_PROG_LOAD syscall failed");
                 },
                 std::nullopt,
                 exactly({"WARN Tracepoint program not found: handle_fork",
                          "WARN Tracepoint load failed — skipping prog=handle_exit err=the BPF_PROG_LOAD syscall failed: "
                          "Invalid argument (os error 22)"}),
                 {}, {}, nullptr});
    c.push_back({"tracepoint attach failure",
                 [](FakeKernel& k, const LoaderRoot&) { k.programs["handle_exit"].attach_error = Error::os(ENOENT, "attach"); },
                 std::nullopt,
                 exactly({"WARN Tracepoint attach failed — skipping prog=handle_exit err=attach: No such file or directory (os error 2)"}),
                 {}, {}, nullptr});
    c.push_back({"no cgroup2 hierarchy: cgroup step skipped silently",
                 [](FakeKernel& k, const LoaderRoot&) { k.cgroup_mount.reset(); }, std::nullopt, none(),
                 {"INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1"}, {"INFO Attached cgroup: halvorin_connect4"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.live_attachments(), 16);
                     auto report = attach_report();
                     ASSERT_EQ(report.refused.size(), 2u);
                     EXPECT_EQ(report.refused[0], (RefusedProgram{"halvorin_connect4", AttachStage::Attach, "no cgroup2 hierarchy is mounted"}));
                 }});
    c.push_back({"cgroup programs refused or misfit: silent",
                 [](FakeKernel& k, const LoaderRoot&) {
                     k.programs["halvorin_connect4"].load_error = Error::os(EPERM, "the BPF_PROG_LOAD syscall failed");
                     k.programs["halvorin_connect6"].info = {ProgramKind::Other, ""};
                 },
                 std::nullopt, none(), {}, {"INFO Attached cgroup: halvorin_connect4", "INFO Attached cgroup: halvorin_connect6"},
                 [](const FakeKernel&, const LoaderRoot&) {
                     auto report = attach_report();
                     ASSERT_EQ(report.refused.size(), 2u);
                     EXPECT_EQ(report.refused[0], (RefusedProgram{"halvorin_connect4", AttachStage::Load, kEperm}));
                     EXPECT_EQ(report.refused[1].stage, AttachStage::TypeMismatch);
                 }});
    c.push_back({"config_map missing",
                 [](FakeKernel& k, const LoaderRoot&) { k.maps.erase("config_map"); }, std::nullopt,
                 exactly({"WARN config_map not found — daemon-side feature toggles disabled"}),
                 {"INFO Halvorin eBPF subsystem loaded — forwarding events to daemon pipeline"}, {}, nullptr});
    c.push_back({"config_map misfit",
                 [](FakeKernel& k, const LoaderRoot&) { k.maps["config_map"].info.value_size = 4; }, std::nullopt,
                 exactly({"WARN config_map type mismatch — skipping err=expected an array with 4-byte keys and 8-byte "
                          "values, found array with 4-byte keys and 4-byte values"}),
                 {}, {"INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1"},
                 [](const FakeKernel& k, const LoaderRoot&) { EXPECT_EQ(k.size("config_map"), 0u); }});
    c.push_back({"config_map refuses the write",
                 [](FakeKernel& k, const LoaderRoot&) { k.maps["config_map"].update_errno = EPERM; }, std::nullopt,
                 exactly({"WARN Failed to write default config to config_map — kernel will use embedded defaults "
                          "err=Operation not permitted (os error 1)"}),
                 {}, {"INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1"}, nullptr});
    c.push_back({"misfit seed maps are skipped silently",
                 [](FakeKernel& k, const LoaderRoot& r) {
                     r.file("root/.ssh/id_rsa");
                     k.maps["blocked_files"].info.kind = MapKind::LruHash;  // accepted
                     k.maps["blocked_inodes"].info.value_size = 4;
                     k.maps["daemon_pid_map"].info.kind = MapKind::Hash;
                     k.maps["contained_allowed_exec"].info.key_size = 32;
                 },
                 std::nullopt, none(),
                 {"INFO Seeded 8 unconditional file blocks (credential access + persistence/injection)",
                  "INFO Seeded 0 credential-file inode blocks across 1 home(s) (rename/hardlink-proof)"},
                 {"INFO eBPF: registered daemon PID $PID (exempt from tamper protection)",
                  "INFO eBPF: loaded 73 allowed exec binaries for contained processes"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.size("blocked_files"), 8u);
                     EXPECT_EQ(k.size("blocked_inodes"), 0u);
                     EXPECT_EQ(k.size("daemon_pid_map"), 0u);
                     EXPECT_EQ(k.size("contained_allowed_exec"), 0u);
                 }});
    c.push_back({"no events ring buffer",
                 [](FakeKernel& k, const LoaderRoot&) { k.maps.erase("events"); }, std::nullopt,
                 exactly({"WARN Events ring buffer map NOT found — kernel events will NOT be received"}), {},
                 {"INFO Events ring buffer map taken (persistent consumer)"}, nullptr});
    c.push_back({"credential files blocked by inode across homes",
                 [](FakeKernel&, const LoaderRoot& r) {
                     r.file("root/.ssh/id_rsa");
                     r.file("root/credentials");
                     r.file("home/alice/.env");
                     r.dir("home/alice/.ssh/id_ecdsa");  // a directory: not blocked
                     r.file("elsewhere/key");
                     r.dir("home/bob/.ssh");
                     fs::create_symlink(r / "elsewhere/key", r / "home/bob/.ssh/id_ed25519");
                     r.file("home/notes");  // a file in /home: not a home
                 },
                 std::nullopt, none(),
                 {"INFO Seeded 4 credential-file inode blocks across 3 home(s) (rename/hardlink-proof)"}, {},
                 [](const FakeKernel& k, const LoaderRoot& r) {
                     EXPECT_EQ(k.size("blocked_inodes"), 4u);
                     EXPECT_TRUE(inode_entry(k, "blocked_inodes", r / "root/.ssh/id_rsa"));
                     EXPECT_TRUE(inode_entry(k, "blocked_inodes", r / "root/credentials"));
                     EXPECT_TRUE(inode_entry(k, "blocked_inodes", r / "home/alice/.env"));
                     EXPECT_TRUE(inode_entry(k, "blocked_inodes", r / "elsewhere/key"));  // the link's target
                 }});
    c.push_back({"rules: ~/.ssh/* directory block",
                 [](FakeKernel&, const LoaderRoot& r) {
                     r.dir("home/alice/.ssh");
                     write_rules(r, R"([{"id":"1","pattern":"~/.ssh/*","action":"block","source":"user","description":"keys [dir-block]"}])");
                 },
                 std::nullopt, none(),
                 {"INFO Loaded 6 file access block rules from $ROOT/etc/halvorin/file-access-rules.json"}, {},
                 [](const FakeKernel& k, const LoaderRoot& r) {
                     EXPECT_EQ(k.size("blocked_files"), 9u);  // known_hosts is new; the other five are seeds
                     EXPECT_TRUE(k.value("blocked_files", key_bytes(make_file_key("known_hosts"))));
                     EXPECT_TRUE(k.value("blocked_dir_inodes", key_bytes(kDirectorySentinel)));
                     EXPECT_TRUE(inode_entry(k, "blocked_dir_inodes", r / "home/alice/.ssh"));
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 2u);
                 }});
    c.push_back({"rules: directory block ending in /** names no directory",
                 [](FakeKernel&, const LoaderRoot& r) {
                     write_rules(r, R"([{"pattern":"/srv/data/**","action":"block","description":"[dir-block]"}])");
                 },
                 std::nullopt, exactly({"WARN Cannot resolve blocked directory inode: /srv/data/**"}), {},
                 {"INFO Loaded 1 file access block rules from $ROOT/etc/halvorin/file-access-rules.json"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.size("blocked_files"), 8u);
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 1u);
                     EXPECT_TRUE(k.value("blocked_dir_inodes", key_bytes(kDirectorySentinel)));
                 }});
    c.push_back({"rules: allowed directories, lenient elements, exact actions",
                 [](FakeKernel&, const LoaderRoot& r) {
                     r.dir("home/alice/proj");
                     r.file("home/alice/file");
                     write_rules(r, R"([1, "x", null, [],
                        {"pattern":"*","action":"allow"}, {"pattern":"/**","action":"allow"}, {"pattern":"/*","action":"allow"},
                        {"pattern":"","action":"allow"}, {"pattern":"/","action":"allow"},
                        {"pattern":"~/proj/*","action":"allow","description":7},
                        {"pattern":"~/nope","action":"allow"}, {"pattern":"~/file","action":"allow"},
                        {"pattern":"secret.txt","action":"Block"}, {"pattern":7,"action":"block"},
                        {"pattern":"notes.txt","action":"block","description":["[dir-block]"]}])");
                 },
                 std::nullopt,
                 [](const LoaderRoot&) {
                     return std::vector<std::string>{"WARN Cannot resolve allowed directory inode: $ROOT/home/alice/nope",
                                                     "WARN Cannot resolve allowed directory inode: $ROOT/home/alice/file"};
                 },
                 {"INFO Loaded 1 file access block rules from $ROOT/etc/halvorin/file-access-rules.json",
                  "INFO Loaded allowed directory: / " + hv::test::dev_ino("/"),
                  "INFO Loaded allowed directory: $ROOT/home/alice/proj"},
                 {},
                 [](const FakeKernel& k, const LoaderRoot& r) {
                     EXPECT_EQ(k.size("blocked_files"), 9u);
                     EXPECT_TRUE(k.value("blocked_files", key_bytes(make_file_key("notes.txt"))));
                     EXPECT_FALSE(k.value("blocked_files", key_bytes(make_file_key("secret.txt"))));
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 0u);
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 3u);
                     EXPECT_TRUE(k.value("allowed_dir_inodes", key_bytes(kDirectorySentinel)));
                     EXPECT_TRUE(inode_entry(k, "allowed_dir_inodes", "/"));
                     EXPECT_TRUE(inode_entry(k, "allowed_dir_inodes", r / "home/alice/proj"));
                 }});
    c.push_back({"rules: a JSON object instead of an array",
                 [](FakeKernel&, const LoaderRoot& r) { write_rules(r, R"({"rules":[]})"); }, std::nullopt,
                 exactly({"WARN Failed to parse file access rules: invalid type: map, expected a sequence at line 1 column 0"}),
                 {}, {}, [](const FakeKernel& k, const LoaderRoot&) { EXPECT_EQ(k.size("blocked_files"), 8u); }});
    c.push_back({"rules: not JSON",
                 [](FakeKernel&, const LoaderRoot& r) { write_rules(r, "block everything"); }, std::nullopt,
                 exactly({"WARN Failed to parse file access rules: expected value at line 1 column 1"}), {}, {}, nullptr});
    c.push_back({"rules: a directory where the file should be is skipped silently",
                 [](FakeKernel&, const LoaderRoot& r) { r.dir("etc/halvorin/file-access-rules.json"); }, std::nullopt,
                 none(), {}, {}, nullptr});
    c.push_back({"rules: blocked_files misfit applies nothing",
                 [](FakeKernel& k, const LoaderRoot& r) {
                     k.maps["blocked_files"].info.key_size = 64;
                     write_rules(r, R"([{"pattern":"/tmp/*","action":"allow"},{"pattern":"/x/*","action":"block","description":"[dir-block]"}])");
                 },
                 std::nullopt, none(), {},
                 {"INFO Seeded 8 unconditional file blocks (credential access + persistence/injection)"},
                 [](const FakeKernel& k, const LoaderRoot&) {
                     EXPECT_EQ(k.size("blocked_files"), 0u);
                     EXPECT_EQ(k.size("blocked_dir_inodes"), 0u);
                     EXPECT_EQ(k.size("allowed_dir_inodes"), 0u);
                 }});
    return c;
}

// `want` appears in `lines` in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const auto& w : want) {
        auto it = std::find_if(lines.begin() + at, lines.end(), [&](const std::string& l) { return l.rfind(w, 0) == 0; });
        ASSERT_NE(it, lines.end()) << "missing (in order): " << w << "\nlines:\n" << ::testing::PrintToString(lines);
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
}

TEST(LoaderStart, TableOfKernelsAndFiles) {
    for (const auto& tc : cases()) {
        SCOPED_TRACE(tc.name);
        LoaderRoot root;
        auto kernel = FakeKernel::standard();
        kernel->cgroup_mount = root.path();
        if (tc.setup) tc.setup(*kernel, root);
        boost::asio::io_context io;
        auto [events_tx, events_rx] = async::make_queue<DriverMessage>(io.get_executor(), 16);
        auto backend = hv::test::fake_backend(kernel);
        log::Capture cap(true);
        auto started = start_with(*backend, io.get_executor(), events_tx, nullptr);
        auto lines = root.lines(cap);
        if (tc.error) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().to_string(), *tc.error);
        } else {
            ASSERT_TRUE(started) << started.error().to_string();
            EXPECT_TRUE(started->kernel->events || !kernel->maps.count("events"));
        }
        std::vector<std::string> warns;
        for (const auto& l : lines)
            if (l.rfind("WARN ", 0) == 0) warns.push_back(l);
        EXPECT_EQ(warns, tc.warns(root));
        expect_in_order(lines, tc.infos);
        for (const auto& no : tc.no_infos)
            for (const auto& l : lines) EXPECT_NE(l.rfind(no, 0), 0u) << "unexpected: " << l;
        if (tc.check) tc.check(*kernel, root);
        unsetenv("HALVORIN_BPF_PATH");
    }
}

TEST(LoaderStart, DroppingTheHandOverDetachesEverything) {
    LoaderRoot root;
    auto kernel = FakeKernel::standard();
    kernel->cgroup_mount = root.path();
    boost::asio::io_context io;
    auto [tx, rx] = async::make_queue<DriverMessage>(io.get_executor(), 16);
    auto backend = hv::test::fake_backend(kernel);
    log::Capture cap(true);
    auto started = start_with(*backend, io.get_executor(), tx, nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(kernel->live_attachments(), 18);
    EXPECT_EQ(started->commands.capacity(), 64u);
    EXPECT_EQ(started->commands.try_send(EbpfCommand::SetDlp{true}), async::TrySend::Sent);
    auto got = started->kernel->commands.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, EbpfCommand(EbpfCommand::SetDlp{true}));
    started->kernel.reset();
    EXPECT_EQ(kernel->live_attachments(), 0);
}

}  // namespace
