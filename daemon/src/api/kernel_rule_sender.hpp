#pragma once
// The awaitable way of handing file-access rules to the kernel programs, beside the three
// change callbacks of ApiState (which drop what does not fit at once). A route that must not
// lose a command awaits room in the command channel instead, up to the sender's deadline for the
// whole batch. Start-up makes the one implementation over the eBPF command slot.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace hv::api {

// One change, in the callbacks' terms.
struct KernelRuleChange {
    enum class Kind : std::uint8_t {
        FileBlock,          // `value` a file name; `block` false unblocks it
        AllowedDir,         // `value` a directory; "" clears every allowed directory
        DirBlock,           // `value` a directory; "" clears every blocked directory
        AllowedDirsKeepOnly,  // clears every allowed directory but those in `keep`
        DirBlocksKeepOnly,    // clears every blocked directory but those in `keep`
    };
    Kind kind = Kind::FileBlock;
    std::string value;
    bool block = true;
    std::vector<std::string> keep;
    bool operator==(const KernelRuleChange&) const = default;
};

struct KernelPushOutcome {
    bool running = false;  // false: the kernel programs do not run, nothing was sent
    std::size_t sent = 0;  // the first `sent` changes were queued, in order
};

class KernelRuleSender {
public:
    virtual ~KernelRuleSender() = default;
    // Queues the changes in order, each waiting for room in the channel, until all are queued,
    // the channel closes or the deadline passes. Runs on the caller's executor; never blocks a
    // thread.
    virtual boost::asio::awaitable<KernelPushOutcome> push(std::vector<KernelRuleChange> changes) const = 0;
};

}  // namespace hv::api
