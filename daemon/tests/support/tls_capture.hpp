#pragma once
// What a test of the TLS capture on the running kernel needs: root, the kernel's BTF, uprobes and
// the system libssl the capture probes. Why it cannot run here, or nothing when it can.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace hv::test {

inline constexpr const char* kSystemLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";

inline std::optional<std::string> tls_capture_lacks() {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return "needs root";
    if (!fs::exists("/sys/kernel/btf/vmlinux")) return "the kernel has no BTF";
    if (!fs::exists("/sys/bus/event_source/devices/uprobe")) return "the kernel has no uprobes";
    if (!fs::exists(kSystemLibssl)) return std::string("no ") + kSystemLibssl;
    return std::nullopt;
}

}  // namespace hv::test
