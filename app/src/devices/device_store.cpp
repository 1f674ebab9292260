#include "devices/device_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/digest.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "local/files.hpp"

namespace hv::app::devices {

namespace {

using Args = std::vector<json::Value>;
namespace fs = std::filesystem;

constexpr std::string_view kDeviceDir = "quillomere";
constexpr std::string_view kDeviceFile = "devices.json";
constexpr std::string_view kOs = "linux";
// Far above any real list; a larger file is kept aside like an unparsable one.
constexpr size_t kMaxDeviceFile = size_t{64} << 20;
constexpr size_t kMaxMachineId = 4096;

// Serialises every load-change-save of the device file in this process.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// The machine-id files are the system's; /etc/machine-id is often a link to /run or /var/lib/dbus.
std::optional<std::string> machine_id_text(std::string_view path) {
    auto text = local::read_regular(paths::sys(path), kMaxMachineId, /*follow_links=*/true);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

// /tmp/quillomere only when it is ours alone: a directory (not a link), owned by us, mode 0700.
bool private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

struct Loaded {
    std::vector<DeviceRecord> list;
    // Something is at the path that did not read as a list, and must not be overwritten.
    bool keep_aside = false;
};

Loaded load_from(const fs::path& path) {
    Loaded out;
    auto text = local::read_regular(path, kMaxDeviceFile);
    if (!text) {
        out.keep_aside = text.error() != ENOENT && text.error() != ENOTDIR;
        return out;
    }
    auto list = json::from_json<std::vector<DeviceRecord>>(*text);
    if (!list) {
        out.keep_aside = true;
        return out;
    }
    out.list = std::move(*list);
    return out;
}

// Moves what is at `path` to "{path}.corrupt-{secs}" (never replacing); false when it stays.
bool keep_aside(const fs::path& path) {
    const std::string base = path.string() + ".corrupt-" + std::to_string(time::unix_seconds(time::now()));
    for (unsigned n = 0; n < 1000; ++n) {
        const std::string dest = n == 0 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void save_to(const fs::path& path, const std::vector<DeviceRecord>& list) {
    local::make_parents(path);
    (void)local::write_replace(path, render_devices(list));
}

// One load-change-save under the store lock. `change` edits the list and answers the result.
template <class F>
auto change_devices(F&& change) {
    std::lock_guard lock(store_mutex());
    auto path = device_store_path();
    Loaded loaded = path ? load_from(*path) : Loaded{};
    auto result = change(loaded.list);
    if (path && (!loaded.keep_aside || keep_aside(*path))) save_to(*path, loaded.list);
    return result;
}

}  // namespace

std::string host_name() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return utf8::sanitize(u.nodename);
}

std::string current_device_id() {
    const std::string host = host_name();
    std::optional<std::string> mid = machine_id_text("/etc/machine-id");
    if (!mid) mid = machine_id_text("/var/lib/dbus/machine-id");
    const std::string machine = mid ? std::string(utf8::trim_white_space(*mid)) : std::string(utf8::trim_white_space(host));
    return digest::blake3_hex(host + ":" + machine).substr(0, 16);
}

std::optional<fs::path> device_store_path() {
    if (auto dir = local::config_dir()) return *dir / kDeviceDir / kDeviceFile;
    const fs::path tmp = paths::sys("/tmp") / kDeviceDir;
    if (!private_dir(tmp)) return std::nullopt;
    return tmp / kDeviceFile;
}

std::vector<DeviceRecord> load_devices() {
    auto path = device_store_path();
    if (!path) return {};
    return load_from(*path).list;
}

std::string render_devices(const std::vector<DeviceRecord>& list) { return json::to_value(list).dump(2); }

DeviceRecord register_device() {
    const std::string id = current_device_id();
    const std::string host = host_name();
    const std::string now = time::format_offset(time::now());
    return change_devices([&](std::vector<DeviceRecord>& list) {
        for (auto& d : list)
            if (d.id == id) {
                d.last_seen = now;
                return d;
            }
        list.push_back(DeviceRecord{id, host, std::string(kOs), now, now, false});
        return list.back();
    });
}

std::vector<DeviceRecord> list_devices() {
    std::lock_guard lock(store_mutex());
    return load_devices();
}

bool revoke_device(const std::string& id) {
    return change_devices([&](std::vector<DeviceRecord>& list) {
        for (auto& d : list)
            if (d.id == id) {
                d.revoked = true;
                return true;
            }
        return false;
    });
}

uint64_t revoke_all_other_devices() {
    const std::string own = current_device_id();
    return change_devices([&](std::vector<DeviceRecord>& list) {
        uint64_t n = 0;
        for (auto& d : list)
            if (d.id != own && !d.revoked) {
                d.revoked = true;
                ++n;
            }
        return n;
    });
}

void register_device_commands(Registry& registry) {
    registry.set_body("register_device", [](const Args&, CommandEnv&) -> Outcome {
        return json::to_value(register_device());
    });
    registry.set_body("list_devices", [](const Args&, CommandEnv&) -> Outcome { return json::to_value(list_devices()); });
    registry.set_body("revoke_device", [](const Args& a, CommandEnv&) -> Outcome {
        return json::Value(revoke_device(a[0].get<std::string>()));
    });
    registry.set_body("revoke_all_other_devices", [](const Args&, CommandEnv&) -> Outcome {
        return json::Value(revoke_all_other_devices());
    });
}

}  // namespace hv::app::devices
