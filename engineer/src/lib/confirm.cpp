#include "lib/confirm.hpp"

#include <atomic>

namespace hv::engineer {
namespace {

// Never freed: once filled, the slot lives as long as the process.
std::atomic<const ConfirmHook*> g_confirm{nullptr};

}  // namespace

bool install_confirm_hook(ConfirmHook hook) {
    auto* fresh = new ConfirmHook(std::move(hook));
    const ConfirmHook* empty = nullptr;
    if (g_confirm.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
}

bool confirm(std::string_view text) {
    const ConfirmHook* hook = g_confirm.load(std::memory_order_acquire);
    return hook != nullptr && *hook && (*hook)(text);
}

}  // namespace hv::engineer
