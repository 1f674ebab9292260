#include "ebpf_loader/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "ebpf_loader/attach_report.hpp"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/poll.hpp"
#include "ebpf_loader/seeding.hpp"
#include "ebpf_loader/startup.hpp"

namespace hv::ebpf_loader {

namespace {

constexpr std::string_view kNotRoot = "eBPF loader must run as root — skipping kernel telemetry";
constexpr std::string_view kNoBtf = "Failed to load BTF — ensure kernel has CONFIG_DEBUG_INFO_BTF=y";
constexpr std::string_view kNoObject = "Failed to load BPF object — ensure BPF LSM is enabled";
constexpr std::string_view kDefaultObjectPath = "/usr/lib/halvorin/halvorin.bpf.o";

struct LsmProgram {
    std::string_view name;
    std::string_view hook;
    // The object's twin of the program, with the same checks but only the base name in its
    // records (no bpf_d_path, no walk of the dentries): loaded and attached in its place when the
    // kernel refuses it.
    std::string_view fallback = {};
};
// In attach order.
constexpr std::array<LsmProgram, 14> kLsmPrograms = {{
    {"halvorin_file_open", "file_open", "halvorin_file_open_basename"},
    {"halvorin_inode_create", "inode_create", "halvorin_inode_create_basename"},
    {"halvorin_inode_unlink", "inode_unlink", "halvorin_inode_unlink_basename"},
    {"halvorin_inode_rename", "inode_rename", "halvorin_inode_rename_basename"},
    {"halvorin_bprm_check", "bprm_check_security"},
    {"halvorin_socket_connect", "socket_connect"},
    {"halvorin_socket_sendmsg", "socket_sendmsg"},
    {"halvorin_file_mprotect", "file_mprotect"},
    {"halvorin_ptrace_access_check", "ptrace_access_check"},
    {"halvorin_task_kill", "task_kill"},
    {"halvorin_sb_mount", "sb_mount"},
    {"halvorin_sb_umount", "sb_umount"},
    {"halvorin_bprm_check_contained", "bprm_check_security"},
    {"halvorin_file_open_contained", "file_open", "halvorin_file_open_contained_basename"},
}};

struct TracepointProgram {
    std::string_view name;
    std::string_view category;
    std::string_view tracepoint;
};
constexpr std::array<TracepointProgram, 2> kTracepoints = {{
    {"handle_fork", "sched", "sched_process_fork"},
    {"handle_exit", "sched", "sched_process_exit"},
}};

constexpr std::array<std::string_view, 2> kCgroupPrograms = {"halvorin_connect4", "halvorin_connect6"};

constexpr std::array<std::string_view, 73> kAllowedExec = {
    "git",   "cargo",   "rustc",  "npm",    "npx",    "node",    "python", "python3", "pip",      "pip3",
    "go",    "gcc",     "g++",    "clang",  "make",   "cmake",   "docker", "kubectl", "terraform", "pnpm",
    "yarn",  "bun",     "tsc",    "eslint", "prettier", "ruff",  "black",  "mypy",    "javac",    "java",
    "mvn",   "gradle",  "dotnet", "ruby",   "gem",    "cat",     "grep",   "rg",      "fd",       "find",
    "ls",    "head",    "tail",   "sort",   "uniq",   "wc",      "diff",   "patch",   "sed",      "awk",
    "jq",    "yq",      "curl",   "wget",   "mkdir",  "cp",      "mv",     "rm",      "touch",    "chmod",
    "ln",    "tar",     "gzip",   "gunzip", "zip",    "unzip",   "test",   "true",    "false",    "echo",
    "printf", "env",    "which"};

bool tracepoint_fits(const ProgramInfo& info, const TracepointProgram& tp) {
    if (info.kind == ProgramKind::Tracepoint)
        return info.attach_to == std::string(tp.category) + "/" + std::string(tp.tracepoint);
    if (info.kind == ProgramKind::TracepointBtf) return info.attach_to == tp.tracepoint;
    return false;
}

std::string found_text(const ProgramInfo& info) {
    std::string s(describe(info.kind));
    if (!info.attach_to.empty()) s += " program on " + info.attach_to;
    else s += " program";
    return s;
}

void refuse(AttachReport& report, std::string_view program, AttachStage stage, std::string error) {
    report.refused.push_back(RefusedProgram{std::string(program), stage, std::move(error)});
}

// Steps 5 and 6.
void attach_lsm_programs(KernelObject& object, LoadedKernel& kernel, AttachReport& report) {
    int attached = 0, failed = 0;
    for (const auto& lsm : kLsmPrograms) {
        auto info = object.program(lsm.name);
        if (!info) {
            log::warn("LSM program not found: " + std::string(lsm.name));
            refuse(report, lsm.name, AttachStage::Missing, "not in the object");
            ++failed;
            continue;
        }
        if (info->kind != ProgramKind::Lsm) {
            std::string err = "expected an LSM program, found a " + found_text(*info);
            log::warn("LSM program type mismatch — skipping", {{"prog", lsm.name}, {"hook", lsm.hook}, {"err", err}});
            refuse(report, lsm.name, AttachStage::TypeMismatch, err);
            ++failed;
            continue;
        }
        std::string_view name = lsm.name;
        if (auto err = object.load_error(lsm.name)) {
            if (lsm.fallback.empty() || !object.program(lsm.fallback) || object.load_error(lsm.fallback)) {
                log::warn("LSM load failed — skipping (kernel may lack this hook)",
                          {{"prog", lsm.name}, {"hook", lsm.hook}, {"err", *err}});
                refuse(report, lsm.name, AttachStage::Load, err->to_string());
                ++failed;
                continue;
            }
            log::warn("LSM load failed — attaching its base-name twin (file records name only the file)",
                      {{"prog", lsm.name}, {"twin", lsm.fallback}, {"hook", lsm.hook}, {"err", *err}});
            name = lsm.fallback;
        }
        auto link = object.attach(name);
        if (!link) {
            log::warn("LSM attach failed — skipping", {{"prog", name}, {"hook", lsm.hook}, {"err", link.error()}});
            refuse(report, name, AttachStage::Attach, link.error().to_string());
            ++failed;
            continue;
        }
        kernel.attachments.push_back(std::move(*link));
        report.attached.emplace_back(name);
        log::info("Attached LSM: " + std::string(name));
        ++attached;
    }
    if (attached > 0 && failed > 0)
        log::warn("eBPF telemetry partially degraded — some LSM hooks failed to attach",
                  {{"attached", attached}, {"failed", failed}});
    else if (attached > 0)
        log::info("All LSM hooks attached cleanly", {{"attached", attached}});
    else
        log::warn("ALL LSM hooks failed to attach — kernel telemetry is DEGRADED. Check CONFIG_BPF_LSM=y and that "
                  "'bpf' is in /sys/kernel/security/lsm",
                  {{"failed", failed}});
}

// Step 7.
void attach_tracepoints(KernelObject& object, LoadedKernel& kernel, AttachReport& report) {
    for (const auto& tp : kTracepoints) {
        auto info = object.program(tp.name);
        if (!info) {
            log::warn("Tracepoint program not found: " + std::string(tp.name));
            refuse(report, tp.name, AttachStage::Missing, "not in the object");
            continue;
        }
        if (!tracepoint_fits(*info, tp)) {
            std::string err = "expected a tracepoint program on " + std::string(tp.category) + "/" +
                              std::string(tp.tracepoint) + ", found a " + found_text(*info);
            log::warn("Tracepoint program type mismatch — skipping", {{"prog", tp.name}, {"err", err}});
            refuse(report, tp.name, AttachStage::TypeMismatch, err);
            continue;
        }
        if (auto err = object.load_error(tp.name)) {
            log::warn("Tracepoint load failed — skipping", {{"prog", tp.name}, {"err", *err}});
            refuse(report, tp.name, AttachStage::Load, err->to_string());
            continue;
        }
        auto link = object.attach(tp.name);
        if (!link) {
            log::warn("Tracepoint attach failed — skipping", {{"prog", tp.name}, {"err", link.error()}});
            refuse(report, tp.name, AttachStage::Attach, link.error().to_string());
            continue;
        }
        kernel.attachments.push_back(std::move(*link));
        report.attached.emplace_back(tp.name);
    }
}

// Step 8: at the cgroup2 mount, wherever it is; every failure here is silent in the log (the
// attach report still names it).
void attach_cgroup_programs(KernelBackend& backend, KernelObject& object, LoadedKernel& kernel,
                            AttachReport& report) {
    auto mount = backend.cgroup2_mount();
    int fd = mount ? ::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    for (auto name : kCgroupPrograms) {
        auto info = object.program(name);
        if (!info) {
            refuse(report, name, AttachStage::Missing, "not in the object");
            continue;
        }
        if (info->kind != ProgramKind::CgroupSockAddr) {
            refuse(report, name, AttachStage::TypeMismatch, "expected a cgroup_sock_addr program, found a " + found_text(*info));
            continue;
        }
        if (fd < 0) {
            refuse(report, name, AttachStage::Attach,
                   mount ? Error::os(errno, "open " + mount->string()).to_string() : "no cgroup2 hierarchy is mounted");
            continue;
        }
        auto link = object.attach_cgroup(name, fd);
        if (!link) {
            auto load = object.load_error(name);
            refuse(report, name, load ? AttachStage::Load : AttachStage::Attach,
                   load ? load->to_string() : link.error().to_string());
            continue;
        }
        kernel.attachments.push_back(std::move(*link));
        report.attached.emplace_back(name);
        log::info("Attached cgroup: " + std::string(name));
    }
    if (fd >= 0) ::close(fd);
}

// Step 9.
void write_config(KernelObject& object) {
    KernelMap* map = object.map("config_map");
    if (map == nullptr) {
        log::warn("config_map not found — daemon-side feature toggles disabled");
        return;
    }
    if (array_map(object, "config_map", 4, 8) == nullptr) {
        MapInfo info = map->info();
        log::warn("config_map type mismatch — skipping",
                  {{"err", "expected an array with 4-byte keys and 8-byte values, found " +
                               std::string(describe(info.kind)) + " with " + std::to_string(info.key_size) +
                               "-byte keys and " + std::to_string(info.value_size) + "-byte values"}});
        return;
    }
    const uint32_t zero = 0;
    const std::array<uint8_t, 8> value = {1, 0, 1, 1, 0, 0, 0, 0};
    int rc = map->update({reinterpret_cast<const uint8_t*>(&zero), 4}, value);
    if (rc != 0) {
        log::warn("Failed to write default config to config_map — kernel will use embedded defaults",
                  {{"err", Error::os(rc)}});
        return;
    }
    log::info("eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1");
}

// Steps 11 and 12.
void register_daemon_pid(KernelObject& object) {
    KernelMap* map = array_map(object, "daemon_pid_map", 4, 4);
    if (map == nullptr) return;
    const uint32_t zero = 0;
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    map->update({reinterpret_cast<const uint8_t*>(&zero), 4}, {reinterpret_cast<const uint8_t*>(&pid), 4});
    log::info("eBPF: registered daemon PID " + std::to_string(pid) + " (exempt from tamper protection)");
}

void seed_allowed_exec(KernelObject& object) {
    KernelMap* map = hash_map(object, "contained_allowed_exec", sizeof(CommKey), 1);
    if (map == nullptr) return;
    const uint8_t one = 1;
    for (auto name : kAllowedExec) map->update(make_comm_key(name), {&one, 1});
    log::info("eBPF: loaded " + std::to_string(kAllowedExec.size()) + " allowed exec binaries for contained processes");
}

}  // namespace

std::size_t lsm_program_count() { return kLsmPrograms.size(); }

std::size_t lsm_attached_count(const AttachReport& report) {
    std::size_t n = 0;
    for (const auto& lsm : kLsmPrograms)
        for (const auto& name : report.attached)
            if (name == lsm.name || (!lsm.fallback.empty() && name == lsm.fallback)) {
                ++n;
                break;
            }
    return n;
}

std::string object_path() {
    const char* env = std::getenv("HALVORIN_BPF_PATH");
    if (env != nullptr && utf8::is_valid(env)) return env;
    return paths::sys(kDefaultObjectPath).string();
}

Result<Started> start_with(KernelBackend& backend, const async::Executor& ex, async::Sender<DriverMessage> events,
                           std::shared_ptr<SendInspector> dlp) {
    AttachReport report;
    set_attach_report(report);
    const std::string path = object_path();
    log::info("Loading BPF object: " + path);

    if (auto btf = backend.load_btf(); !btf) return fail(std::move(btf.error()).context(std::string(kNoBtf)));
    struct BtfRelease {
        KernelBackend& b;
        ~BtfRelease() { b.release_btf(); }
    } release{backend};

    auto opened = backend.open(path);
    if (!opened) return fail(std::move(opened.error()).context(std::string(kNoObject)));
    std::unique_ptr<KernelObject> object = std::move(*opened);

    // Which programs take part in the load: those of the right kind for their table entry.
    std::vector<std::string> wanted;
    std::map<std::string, std::string> fallbacks;
    for (const auto& lsm : kLsmPrograms) {
        auto info = object->program(lsm.name);
        if (!info || info->kind != ProgramKind::Lsm) continue;
        object->set_lsm_hook(lsm.name, lsm.hook);
        wanted.emplace_back(lsm.name);
        if (lsm.fallback.empty()) continue;
        auto twin = object->program(lsm.fallback);
        if (!twin || twin->kind != ProgramKind::Lsm) continue;
        object->set_lsm_hook(lsm.fallback, lsm.hook);
        fallbacks.emplace(lsm.name, lsm.fallback);
    }
    for (const auto& tp : kTracepoints) {
        auto info = object->program(tp.name);
        if (info && tracepoint_fits(*info, tp)) wanted.emplace_back(tp.name);
    }
    for (auto name : kCgroupPrograms) {
        auto info = object->program(name);
        if (info && info->kind == ProgramKind::CgroupSockAddr) wanted.emplace_back(name);
    }
    if (auto loaded = object->load(wanted, fallbacks); !loaded) return fail(std::move(loaded.error()).context(std::string(kNoObject)));
    report.started = true;

    auto kernel = std::make_unique<LoadedKernel>();
    attach_lsm_programs(*object, *kernel, report);
    attach_tracepoints(*object, *kernel, report);
    attach_cgroup_programs(backend, *object, *kernel, report);
    write_config(*object);
    block_default_files(*object);
    block_default_inodes(*object);
    load_file_access_rules(*object);
    register_daemon_pid(*object);
    seed_allowed_exec(*object);
    log::info("Halvorin eBPF subsystem loaded — forwarding events to daemon pipeline");

    auto [tx, rx] = async::make_queue<EbpfCommand>(ex, kCommandChannelCapacity);
    kernel->events = object->take_map("events");
    kernel->send_events = object->take_map("send_events");
    kernel->drop_counters = object->take_map("drop_counters");
    if (!kernel->events)
        log::warn("Events ring buffer map NOT found — kernel events will NOT be received");
    else
        log::info("Events ring buffer map taken (persistent consumer)");

    kernel->object = std::move(object);
    kernel->commands = std::move(rx);
    kernel->event_sender = std::move(events);
    kernel->dlp = std::move(dlp);
    set_attach_report(std::move(report));
    return Started{std::move(tx), std::move(kernel)};
}

async::Task<Result<CommandSender>> start(async::Sender<DriverMessage> events, std::shared_ptr<SendInspector> dlp,
                                         std::optional<uint16_t> /*proxy_port*/) {
    // Nothing in here suspends: the whole start runs in the caller's task in one go.
    if (::geteuid() != 0) {
        set_attach_report({});
        co_return fail(std::string(kNotRoot));
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto backend = libbpf_backend();
    auto started = start_with(*backend, ex, std::move(events), std::move(dlp));
    if (!started) co_return fail(std::move(started.error()));
    async::spawn(ex, ebpf_poll_task(std::move(started->kernel)), "ebpf poll");
    co_return std::move(started->commands);
}

}  // namespace hv::ebpf_loader
