#include "ebpf_loader/apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/seeding.hpp"

namespace hv::ebpf_loader {

namespace {

constexpr uint8_t kApplyOne = 1;
std::span<const uint8_t> apply_one() { return {&kApplyOne, 1}; }

std::array<uint8_t, 4> u32_key(uint32_t v) {
    std::array<uint8_t, 4> out;
    std::memcpy(out.data(), &v, 4);
    return out;
}

// stat(2) following links; a text with a NUL in it names nothing.
bool stat_following(const std::string& path, struct stat& st) {
    if (path.find('\0') != std::string::npos) return false;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path, struct stat& st) { return stat_following(path, st) && S_ISDIR(st.st_mode); }

// Insert or remove one u32 key in a hash map of u8 values.
void pid_entry(KernelObject& object, std::string_view map_name, uint32_t pid, bool insert, const std::string& line) {
    KernelMap* map = hash_map(object, map_name, 4, 1);
    if (map == nullptr) return;
    auto key = u32_key(pid);
    if (insert)
        map->update(key, apply_one());
    else
        map->remove(key);
    if (!line.empty()) log::info(line);
}

void address_entry(KernelObject& object, std::string_view map_name, const std::string& ip, bool insert,
                   std::string_view line) {
    auto addr = address_key(ip);
    if (!addr) return;
    KernelMap* map = hash_map(object, map_name, 4, 1);
    if (map == nullptr) return;
    auto key = address_key_bytes(*addr);
    if (insert)
        map->update(key, apply_one());
    else
        map->remove(key);
    log::info(std::string(line) + ip);
}

// Byte `at` of config_map entry 0, the other seven kept. A failed read changes nothing and says
// nothing.
void config_switch(KernelObject& object, std::size_t at, bool on, std::string_view name) {
    KernelMap* map = array_map(object, "config_map", 4, 8);
    if (map == nullptr) return;
    auto zero = u32_key(0);
    std::array<uint8_t, 8> value{};
    if (map->lookup(zero, value) != 0) return;
    value[at] = on ? 1 : 0;
    map->update(zero, value);
    log::info("eBPF: " + std::string(name) + " = " + (on ? "true" : "false"));
}

struct DirectoryTexts {
    std::string_view map;
    std::string_view command;  // "BlockDir", "SetAllowedDir"
    std::string_view what;     // the INFO line's words
    std::string_view effect;
};
constexpr DirectoryTexts kBlockedDirs{"blocked_dir_inodes", "BlockDir", "blocked directory",
                                      "all files inside blocked for agents"};
constexpr DirectoryTexts kAllowedDirs{"allowed_dir_inodes", "SetAllowedDir", "allowed directory",
                                      "files outside blocked for agents"};

void add_directory(KernelObject& object, const DirectoryTexts& t, const std::string& path) {
    struct stat st {};
    if (!is_directory(path, st)) {
        log::warn("eBPF: " + std::string(t.command) + " — not a directory: " + path);
        return;
    }
    // Read again for the key: the entry may have changed since the check.
    if (!is_directory(path, st)) {
        log::warn("eBPF: " + std::string(t.command) + " — cannot resolve inode for " + path);
        return;
    }
    const uint32_t dev = kernel_device(st.st_dev);
    InodeKey key = make_inode_key(st.st_ino, dev);
    KernelMap* map = hash_map(object, t.map, sizeof(InodeKey), 1);
    if (map == nullptr) return;
    map->update(kDirectorySentinel, apply_one());
    map->update(key, apply_one());
    log::info("eBPF: " + std::string(t.what) + " dev=" + std::to_string(dev) + " ino=" + std::to_string(st.st_ino) +
              " (" + path + ") — " + std::string(t.effect));
}

// Every key of the map, the sentinel and each directory: a restriction cleared is empty, so a
// later directory does not bring the cleared ones back.
void clear_directories(KernelObject& object, std::string_view map_name, std::string_view line) {
    KernelMap* map = hash_map(object, map_name, sizeof(InodeKey), 1);
    if (map == nullptr) return;
    std::vector<InodeKey> keys;
    const std::size_t bound = map->info().max_entries;
    InodeKey at{}, next{};
    for (int rc = map->next_key({}, next); rc == 0 && keys.size() < bound; rc = map->next_key(at, next)) {
        keys.push_back(next);
        at = next;
    }
    for (const auto& k : keys) map->remove(k);
    log::info(line);
}

// Every key but the sentinel and the listed directories; when none of them is a directory, the
// sentinel too (as the clear does), so that a restriction is never left with nothing in it.
void keep_only_directories(KernelObject& object, std::string_view map_name, const std::vector<std::string>& paths,
                           std::string_view line) {
    KernelMap* map = hash_map(object, map_name, sizeof(InodeKey), 1);
    if (map == nullptr) return;
    std::vector<InodeKey> keep;
    for (const auto& p : paths) {
        struct stat st {};
        if (is_directory(p, st)) keep.push_back(make_inode_key(st.st_ino, kernel_device(st.st_dev)));
    }
    if (!keep.empty()) keep.push_back(kDirectorySentinel);
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    std::vector<InodeKey> gone;
    const std::size_t bound = map->info().max_entries;
    InodeKey at{}, next{};
    std::size_t seen = 0;
    for (int rc = map->next_key({}, next); rc == 0 && seen < bound; rc = map->next_key(at, next), ++seen) {
        if (!std::binary_search(keep.begin(), keep.end(), next)) gone.push_back(next);
        at = next;
    }
    for (const auto& k : gone) map->remove(k);
    log::info(std::string(line), {{"kept", keep.empty() ? 0 : keep.size() - 1}, {"removed", gone.size()}});
}

void block_file(KernelObject& object, const std::string& path) {
    if (KernelMap* names = hash_map(object, "blocked_files", sizeof(FileKey), 1)) {
        names->update(make_file_key(path), apply_one());
        log::info("eBPF: blocked file " + path + " (key=" + blocked_file_key(path) + ")");
    }
    // By inode too, whatever became of the name: a rename or a hard link keeps the inode.
    if (!path.empty() && path.front() == '/') block_inode_path(object, path);
}

void unblock_file(KernelObject& object, const std::string& path) {
    if (KernelMap* names = hash_map(object, "blocked_files", sizeof(FileKey), 1)) names->remove(make_file_key(path));
    if (path.empty() || path.front() != '/') return;
    // The inode block that blocking this path added goes too, or the file would stay blocked.
    struct stat st {};
    if (!stat_following(path, st)) {
        log::debug("eBPF: unblocked file " + path + " by name only — the path no longer exists");
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (KernelMap* inodes = hash_map(object, "blocked_inodes", sizeof(InodeKey), 1))
        inodes->remove(make_inode_key(st.st_ino, kernel_device(st.st_dev)));
}

template <class... F>
struct ApplyOverload : F... {
    using F::operator()...;
};
template <class... F>
ApplyOverload(F...) -> ApplyOverload<F...>;

}  // namespace

void apply_command(KernelObject& object, const EbpfCommand& command) {
    using C = EbpfCommand;
    std::visit(
        ApplyOverload{
            [&](const C::BlockFile& c) { block_file(object, c.path); },
            [&](const C::UnblockFile& c) { unblock_file(object, c.path); },
            [&](const C::BlockIp& c) { address_entry(object, "blocked_ips", c.ip, true, "eBPF: blocked IP "); },
            [&](const C::UnblockIp& c) { address_entry(object, "blocked_ips", c.ip, false, "eBPF: unblocked IP "); },
            [&](const C::SetEnforce& c) { config_switch(object, 2, c.on, "enforce_blocks"); },
            [&](const C::SetDlp& c) { config_switch(object, 3, c.on, "dlp_enabled"); },
            [&](const C::AllowKeyDestinationIp& c) {
                address_entry(object, "key_allowed_ips", c.ip, true, "eBPF: allowed key destination IP ");
            },
            [&](const C::BlockSends& c) {
                auto addr = address_key(c.dest);
                if (!addr) return;
                KernelMap* map = hash_map(object, "blocked_sends", 8, 1);
                if (map == nullptr) return;
                std::array<uint8_t, 8> key;
                std::memcpy(key.data(), &c.pid, 4);
                auto a = address_key_bytes(*addr);
                std::memcpy(key.data() + 4, a.data(), 4);
                map->update(key, apply_one());
                log::info("eBPF: blocked sends from pid " + std::to_string(c.pid) + " to " + c.dest);
            },
            [&](const C::SetAllowedDir& c) { add_directory(object, kAllowedDirs, c.path); },
            [&](const C::ClearAllowedDirs&) {
                clear_directories(object, "allowed_dir_inodes", "eBPF: cleared allowed directory restrictions");
            },
            [&](const C::BlockDir& c) { add_directory(object, kBlockedDirs, c.path); },
            [&](const C::ClearBlockedDirs&) {
                clear_directories(object, "blocked_dir_inodes", "eBPF: cleared blocked directory restrictions");
            },
            [&](const C::TrackAgentPid& c) {
                pid_entry(object, "agent_descendants", c.pid, true,
                          "eBPF: tracking agent PID " + std::to_string(c.pid) +
                              " (cmdline-detected) — kernel events captured");
            },
            [&](const C::ContainPid& c) {
                pid_entry(object, "contained_pids", c.pid, true,
                          "eBPF: contained PID " + std::to_string(c.pid) + " — tamper protection active");
            },
            [&](const C::ReleasePid& c) {
                pid_entry(object, "contained_pids", c.pid, false,
                          "eBPF: released PID " + std::to_string(c.pid) + " from containment");
            },
            [&](const C::SetDaemonPid& c) {
                KernelMap* map = array_map(object, "daemon_pid_map", 4, 4);
                if (map == nullptr) return;
                map->update(u32_key(0), u32_key(c.pid));
                log::info("eBPF: daemon PID set to " + std::to_string(c.pid) + " (exempt from tamper protection)");
            },
            [&](const C::AllowContainedExec& c) {
                KernelMap* map = hash_map(object, "contained_allowed_exec", sizeof(CommKey), 1);
                if (map == nullptr) return;
                map->update(make_comm_key(c.comm), apply_one());
                log::info("eBPF: allowed exec '" + c.comm + "' for contained processes");
            },
            [&](const C::DisallowContainedExec& c) {
                KernelMap* map = hash_map(object, "contained_allowed_exec", sizeof(CommKey), 1);
                if (map == nullptr) return;
                map->remove(make_comm_key(c.comm));
            },
            [&](const C::KeepOnlyAllowedDirs& c) {
                keep_only_directories(object, "allowed_dir_inodes", c.paths,
                                      "eBPF: cleared allowed directories no longer listed");
            },
            [&](const C::KeepOnlyBlockedDirs& c) {
                keep_only_directories(object, "blocked_dir_inodes", c.paths,
                                      "eBPF: cleared blocked directories no longer listed");
            },
        },
        command.value);
}

}  // namespace hv::ebpf_loader
