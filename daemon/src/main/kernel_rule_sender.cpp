#include "main/kernel_rule_sender.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/kernel_rules.hpp"

namespace hv::daemon {
namespace {

using api::KernelPushOutcome;
using api::KernelRuleChange;
using Clock = std::chrono::steady_clock;

namespace asio = boost::asio;

// Queues `command` as soon as the receiver makes room, or gives up at `until`. Runs on a strand of
// its own: the deadline's handler and the send's completion never run at once, and the deadline
// cannot fire before the send waits.
async::Task<async::TrySend> wait_for_room_on_strand(ebpf_loader::CommandSender sender, ebpf_loader::EbpfCommand command,
                                                    Clock::time_point until) {
    const async::Executor ex = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may run after this frame is gone.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto sent_yet = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, until);
    timer.async_wait([cancel, sent_yet](boost::system::error_code ec) {
        if (!ec && !*sent_yet) cancel->emit(asio::cancellation_type::terminal);
    });
    async::Task<bool> send = sender.send(std::move(command));
    auto token = asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable));
    auto spawned = asio::co_spawn(ex, std::move(send), std::move(token));
    const std::tuple<std::exception_ptr, bool> r = co_await std::move(spawned);
    *sent_yet = true;
    timer.cancel();
    if (!std::get<0>(r) && std::get<1>(r)) co_return async::TrySend::Sent;
    co_return sender.is_closed() ? async::TrySend::Closed : async::TrySend::Full;
}

async::Task<async::TrySend> send_until(const ebpf_loader::CommandSender& sender, ebpf_loader::EbpfCommand command,
                                       Clock::time_point until) {
    const async::Executor ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    async::Task<async::TrySend> wait = wait_for_room_on_strand(sender, std::move(command), until);
    auto spawned = asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
    const async::TrySend r = co_await std::move(spawned);
    co_return r;
}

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
        for (const auto& change : changes) {
            ebpf_loader::EbpfCommand command = kernel_rule_command(change);
            async::TrySend r = sender->try_send(command);
            if (r == async::TrySend::Full) {
                // The receiver is the loader's poll task, which takes commands in bursts: wait
                // until it takes one, within what is left of the deadline.
                auto wait = send_until(*sender, std::move(command), until);
                r = co_await std::move(wait);
            }
            if (r != async::TrySend::Sent) co_return out;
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
