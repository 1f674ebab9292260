#pragma once
// The device registry: the machines this desktop application registered on, under a stable id
// from the host name and machine id, kept in "quillomere/devices.json". The commands never fail.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "registry/registry.hpp"

namespace hv::app::devices {

struct DeviceRecord {
    std::string id;
    std::string hostname;
    std::string os;
    std::string first_seen;
    std::string last_seen;
    bool revoked = false;
};

// The kernel's host name (invalid UTF-8 replaced), "unknown" when it cannot be read.
std::string host_name();
// The first 16 hex digits of BLAKE3("{host name}:{machine id, trimmed}"); the machine id from
// /etc/machine-id, else /var/lib/dbus/machine-id, else the host name.
std::string current_device_id();
// Under the configuration directory, else under /tmp when that directory is private to us;
// none when neither can be used.
std::optional<std::filesystem::path> device_store_path();

// The stored list; empty when the file is missing, unreadable or not a valid list.
std::vector<DeviceRecord> load_devices();
// The list, pretty-printed with two spaces, no final newline ("[]" when empty).
std::string render_devices(const std::vector<DeviceRecord>& list);

DeviceRecord register_device();
std::vector<DeviceRecord> list_devices();
bool revoke_device(const std::string& id);
uint64_t revoke_all_other_devices();

void register_device_commands(Registry& registry);

}  // namespace hv::app::devices

namespace hv::json {

template <>
struct Record<app::devices::DeviceRecord> {
    using D = app::devices::DeviceRecord;
    static constexpr std::string_view name = "DeviceRecord";
    static constexpr auto fields =
        std::make_tuple(field("id", &D::id), field("hostname", &D::hostname), field("os", &D::os),
                        field("first_seen", &D::first_seen), field("last_seen", &D::last_seen),
                        field("revoked", &D::revoked));
};

}  // namespace hv::json
