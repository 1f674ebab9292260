#pragma once
// The three change callbacks through which the file-access-rule and network-policy routes push
// rules to the kernel programs. Each turns its argument into one command and offers it through
// `ebpf_command_slot` without waiting; it never fails towards its caller. A command that cannot
// be offered (loader not running, slot being filled, channel full or closed) is dropped and
// logged at WARN "Kernel rule dropped" with the fields `command` and `reason`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ebpf_loader/command.hpp"

namespace hv::daemon {

inline constexpr std::string_view kKernelRuleDropped = "Kernel rule dropped";

struct KernelRuleCallbacks {
    std::function<void(const std::string& path, bool block)> on_file_block;
    std::function<void(const std::string& dir)> on_allowed_dir;  // "" clears every allowed directory
    std::function<void(const std::string& dir)> on_dir_block;    // "" clears every blocked directory
};

// The command each callback builds (the empty text is the only value that clears).
ebpf_loader::EbpfCommand file_block_command(const std::string& path, bool block);
ebpf_loader::EbpfCommand allowed_dir_command(const std::string& dir);
ebpf_loader::EbpfCommand dir_block_command(const std::string& dir);

// Offers one command through the slot without waiting; logs the drop.
void offer_kernel_rule(const ebpf_loader::EbpfCommandSlot& slot, ebpf_loader::EbpfCommand command);

KernelRuleCallbacks make_kernel_rule_callbacks(std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot);

}  // namespace hv::daemon
