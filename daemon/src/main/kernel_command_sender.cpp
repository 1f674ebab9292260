#include "main/kernel_command_sender.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

// Queues the changes in order on a strand of its own, waiting for room in the channel whenever it
// is full, until all are queued or the caller's cancellation slot fires. Counts the queued ones in
// `sent`, which outlives the task.
async::Task<void> queue_in_order(ebpf_loader::CommandSender sender, std::vector<KernelRuleChange> changes,
                                 std::shared_ptr<std::size_t> sent, std::shared_ptr<bool> finished) {
    // Set on the strand however the task ends, before the deadline's handler can look.
    struct Finish {
        std::shared_ptr<bool> finished;
        ~Finish() { *finished = true; }
    } finish{std::move(finished)};
    // A cancelled wait ends the push with what was sent so far, not with an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (const auto& change : changes) {
        ebpf_loader::EbpfCommand command = kernel_rule_command(change);
        async::TrySend r = sender.try_send(command);
        if (r == async::TrySend::Full) {
            // The receiver is the loader's poll task, which takes commands in bursts: wait until
            // it takes one. The send takes this task's cancellation slot, which the deadline
            // fires.
            auto wait = sender.send(std::move(command));
            const bool queued = co_await std::move(wait);
            r = queued ? async::TrySend::Sent : async::TrySend::Closed;
        }
        if (r != async::TrySend::Sent) break;
        ++*sent;
    }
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
        // The queueing and the deadline share a strand: the deadline's handler and a send's
        // completion never run at once, and the deadline cannot fire between a full channel and
        // the wait for room. One task for the whole push: a full channel costs one wake-up when
        // the receiver takes a command. (The signal and flag are shared with the deadline's
        // handler, which may run after this frame is gone.)
        const async::Executor ex = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(ex);
        auto cancel = std::make_shared<asio::cancellation_signal>();
        auto finished = std::make_shared<bool>(false);
        auto sent = std::make_shared<std::size_t>(0);
        auto timer = std::make_shared<asio::steady_timer>(strand, Clock::now() + deadline_);
        timer->async_wait([cancel, finished](boost::system::error_code ec) {
            if (!ec && !*finished) cancel->emit(asio::cancellation_type::terminal);
        });
        async::Task<void> queue = queue_in_order(std::move(*sender), std::move(changes), sent, finished);
        auto token = asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable));
        auto spawned = asio::co_spawn(strand, std::move(queue), std::move(token));
        const std::tuple<std::exception_ptr> r = co_await std::move(spawned);
        // This frame runs on the caller's executor: the timer is touched on its strand only.
        asio::post(strand, [timer] { timer->cancel(); });
        if (std::get<0>(r)) std::rethrow_exception(std::get<0>(r));
        out.sent = *sent;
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
        case KernelRuleChange::Kind::AllowedDirsKeepOnly: return ebpf_loader::EbpfCommand::KeepOnlyAllowedDirs{change.keep};
        case KernelRuleChange::Kind::DirBlocksKeepOnly: return ebpf_loader::EbpfCommand::KeepOnlyBlockedDirs{change.keep};
    }
    return file_block_command(change.value, change.block);
}

std::shared_ptr<const api::KernelRuleSender> make_kernel_rule_sender(
    std::shared_ptr<const ebpf_loader::EbpfCommandSlot> slot, Clock::duration deadline) {
    return std::make_shared<SlotRuleSender>(std::move(slot), deadline);
}

}  // namespace hv::daemon
