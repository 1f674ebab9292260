#pragma once
// The in-process record from the eBPF poll task to the kernel-event loop; never serialised.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hv::ebpf_loader {

struct DriverMessage {
    std::string process;                   // the process display name
    std::optional<std::string> path;       // file path of file events
    std::optional<std::string> dest_ip;    // IPv4 dotted quad of network events
    std::optional<std::string> exec_args;  // command line of an exec
    std::optional<uint16_t> dest_port;
    uint32_t event_type = 0;  // the kernel record type; 30 outbound send, 31 send killed for personal data
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint32_t blocked = 0;  // non-zero when the kernel denied the operation
    bool operator==(const DriverMessage&) const = default;
};

// Capacity of `kernel_event_queue`.
inline constexpr std::size_t kKernelEventQueueCapacity = 65'536;

}  // namespace hv::ebpf_loader
