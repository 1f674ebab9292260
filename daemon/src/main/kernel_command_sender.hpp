#pragma once
// The awaitable kernel-rule sender of the API over the eBPF command slot: each change becomes the
// command its callback would send, queued as soon as the channel has room; the whole batch gets
// one deadline.
#include <chrono>
#include <memory>

#include "api/kernel_rule_sender.hpp"
#include "ebpf_loader/command.hpp"

namespace hv::daemon {

inline constexpr std::chrono::milliseconds kKernelPushDeadline{10'000};

// The command of one change (the same as the change callbacks build).
ebpf_loader::EbpfCommand kernel_rule_command(const api::KernelRuleChange& change);

std::shared_ptr<const api::KernelRuleSender> make_kernel_rule_sender(
    std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot,
    std::chrono::steady_clock::duration deadline = kKernelPushDeadline);

}  // namespace hv::daemon
