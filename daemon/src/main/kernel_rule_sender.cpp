#include "main/kernel_rule_sender.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/kernel_rules.hpp"

namespace hv::daemon {
namespace {

using api::KernelPushOutcome;
using api::KernelRuleChange;
using Clock = std::chrono::steady_clock;

// The receiver is the loader's poll task, which takes commands in bursts: a short first wait
// catches the next burst, and the wait grows while the channel stays full.
constexpr std::chrono::microseconds kFirstRetry{50};
constexpr std::chrono::microseconds kLongestRetry{4000};

class SlotRuleSender final : public api::KernelRuleSender {
public:
    SlotRuleSender(std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot, Clock::duration deadline)
        : slot_(std::move(slot)), deadline_(deadline) {}

    boost::asio::awaitable<KernelPushOutcome> push(std::vector<KernelRuleChange> changes) const override {
        KernelPushOutcome out;
        std::optional<ebpf_loader::CommandSender> sender = slot_ ? slot_->sender() : std::nullopt;
        if (!sender || sender->is_closed()) co_return out;
        out.running = true;
        const Clock::time_point until = Clock::now() + deadline_;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (const auto& change : changes) {
            const ebpf_loader::EbpfCommand command = kernel_rule_command(change);
            std::chrono::microseconds retry = kFirstRetry;
            for (;;) {
                const async::TrySend r = sender->try_send(command);
                if (r == async::TrySend::Sent) break;
                if (r == async::TrySend::Closed) co_return out;
                const Clock::time_point now = Clock::now();
                if (now >= until) co_return out;
                timer.expires_after(std::min<Clock::duration>(retry, until - now));
                co_await timer.async_wait(boost::asio::use_awaitable);
                retry = std::min(retry * 2, kLongestRetry);
            }
            ++out.sent;
        }
        co_return out;
    }

private:
    std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot_;
    Clock::duration deadline_;
};

}  // namespace

ebpf_loader::EbpfCommand kernel_rule_command(const KernelRuleChange& change) {
    switch (change.kind) {
        case KernelRuleChange::Kind::FileBlock: return file_block_command(change.value, change.block);
        case KernelRuleChange::Kind::AllowedDir: return allowed_dir_command(change.value);
        case KernelRuleChange::Kind::DirBlock: return dir_block_command(change.value);
    }
    return file_block_command(change.value, change.block);
}

std::shared_ptr<const api::KernelRuleSender> make_kernel_rule_sender(
    std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot, Clock::duration deadline) {
    return std::make_shared<SlotRuleSender>(std::move(slot), deadline);
}

}  // namespace hv::daemon
