#pragma once
// The eBPF loader's command slot as the loader leaves it once it runs: holding the sender of a
// command channel whose receiving end the test drains (the loader itself cannot attach here).
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "ebpf_loader/command.hpp"

namespace hv::test {

struct CommandSlotDrain {
    boost::asio::io_context io;
    std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot = std::make_shared<ebpf_loader::EbpfCommandSlot>();
    ebpf_loader::CommandReceiver rx;

    // Fills the slot with a channel of the loader's capacity.
    void start() {
        auto [tx, r] = async::make_queue<ebpf_loader::EbpfCommand>(io.get_executor(), ebpf_loader::kCommandChannelCapacity);
        slot->fill(std::move(tx));
        rx = std::move(r);
    }
    // Every command sent so far, in order.
    std::vector<ebpf_loader::EbpfCommand> drain() {
        std::vector<ebpf_loader::EbpfCommand> out;
        while (auto c = rx.try_receive()) out.push_back(std::move(*c));
        return out;
    }
};

}  // namespace hv::test
