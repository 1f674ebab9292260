#include "main/kernel_rules.hpp"

#include "common/log.hpp"

namespace hv::daemon {

using ebpf_loader::EbpfCommand;

EbpfCommand file_block_command(const std::string& path, bool block) {
    if (block) return EbpfCommand::BlockFile{path};
    return EbpfCommand::UnblockFile{path};
}

EbpfCommand allowed_dir_command(const std::string& dir) {
    if (dir.empty()) return EbpfCommand::ClearAllowedDirs{};
    return EbpfCommand::SetAllowedDir{dir};
}

EbpfCommand dir_block_command(const std::string& dir) {
    if (dir.empty()) return EbpfCommand::ClearBlockedDirs{};
    return EbpfCommand::BlockDir{dir};
}

void offer_kernel_rule(const ebpf_loader::EbpfCommandSlot& slot, EbpfCommand command) {
    std::string described = command.describe();
    auto outcome = slot.try_offer(std::move(command));
    if (outcome == ebpf_loader::Offer::Sent) return;
    log::warn(kKernelRuleDropped, {{"command", described}, {"reason", ebpf_loader::describe(outcome)}});
}

KernelRuleCallbacks make_kernel_rule_callbacks(std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot) {
    KernelRuleCallbacks cb;
    cb.on_file_block = [slot](const std::string& path, bool block) {
        offer_kernel_rule(*slot, file_block_command(path, block));
    };
    cb.on_allowed_dir = [slot](const std::string& dir) { offer_kernel_rule(*slot, allowed_dir_command(dir)); };
    cb.on_dir_block = [slot](const std::string& dir) { offer_kernel_rule(*slot, dir_block_command(dir)); };
    return cb;
}

}  // namespace hv::daemon
