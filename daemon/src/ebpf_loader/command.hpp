#pragma once
// Commands to the kernel programs, and the slot through which the rest of the daemon reaches
// the loader's command channel once the loader runs.
//
// Only the loader's poll task applies commands; everybody else offers one to the channel. The
// slot stays empty until the loader has started (and for good when it cannot start), so every
// holder reads it at each send and copes with an empty slot.
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async.hpp"

namespace hv::ebpf_loader {

// One change to the kernel programs' maps. The variant index is the command's number.
struct EbpfCommand {
    struct BlockFile {
        std::string path;
        bool operator==(const BlockFile&) const = default;
    };
    struct UnblockFile {
        std::string path;
        bool operator==(const UnblockFile&) const = default;
    };
    struct BlockIp {
        std::string ip;
        bool operator==(const BlockIp&) const = default;
    };
    struct UnblockIp {
        std::string ip;
        bool operator==(const UnblockIp&) const = default;
    };
    struct SetEnforce {
        bool on = false;
        bool operator==(const SetEnforce&) const = default;
    };
    struct SetDlp {
        bool on = false;
        bool operator==(const SetDlp&) const = default;
    };
    struct AllowKeyDestinationIp {
        std::string ip;
        bool operator==(const AllowKeyDestinationIp&) const = default;
    };
    struct BlockSends {
        std::string dest;
        uint32_t pid = 0;
        bool operator==(const BlockSends&) const = default;
    };
    struct SetAllowedDir {
        std::string path;
        bool operator==(const SetAllowedDir&) const = default;
    };
    struct ClearAllowedDirs {
        bool operator==(const ClearAllowedDirs&) const = default;
    };
    struct BlockDir {
        std::string path;
        bool operator==(const BlockDir&) const = default;
    };
    struct ClearBlockedDirs {
        bool operator==(const ClearBlockedDirs&) const = default;
    };
    struct TrackAgentPid {
        uint32_t pid = 0;
        bool operator==(const TrackAgentPid&) const = default;
    };
    struct ContainPid {
        uint32_t pid = 0;
        bool operator==(const ContainPid&) const = default;
    };
    struct ReleasePid {
        uint32_t pid = 0;
        bool operator==(const ReleasePid&) const = default;
    };
    struct SetDaemonPid {
        uint32_t pid = 0;
        bool operator==(const SetDaemonPid&) const = default;
    };
    struct AllowContainedExec {
        std::string comm;
        bool operator==(const AllowContainedExec&) const = default;
    };
    struct DisallowContainedExec {
        std::string comm;
        bool operator==(const DisallowContainedExec&) const = default;
    };
    // Clears every allowed (blocked) directory other than these, so that a new set can be sent
    // first and the old one withdrawn after it; with none of them a directory, like the clear.
    struct KeepOnlyAllowedDirs {
        std::vector<std::string> paths;
        bool operator==(const KeepOnlyAllowedDirs&) const = default;
    };
    struct KeepOnlyBlockedDirs {
        std::vector<std::string> paths;
        bool operator==(const KeepOnlyBlockedDirs&) const = default;
    };

    using Value = std::variant<BlockFile, UnblockFile, BlockIp, UnblockIp, SetEnforce, SetDlp, AllowKeyDestinationIp,
                               BlockSends, SetAllowedDir, ClearAllowedDirs, BlockDir, ClearBlockedDirs, TrackAgentPid,
                               ContainPid, ReleasePid, SetDaemonPid, AllowContainedExec, DisallowContainedExec,
                               KeepOnlyAllowedDirs, KeepOnlyBlockedDirs>;
    static constexpr std::size_t kVariants = std::variant_size_v<Value>;

    Value value;

    EbpfCommand() = default;
    template <class V>
        requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, EbpfCommand>)
    EbpfCommand(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const EbpfCommand&) const = default;

    // The variant's name ("BlockDir").
    std::string_view name() const;
    // The diagnostic form: `BlockDir("/srv/x")`, `ClearAllowedDirs`, `BlockSends { dest: "1.2.3.4", pid: 7 }`.
    std::string describe() const;

    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
};

// Capacity of the loader's command channel.
inline constexpr std::size_t kCommandChannelCapacity = 64;

using CommandSender = async::Sender<EbpfCommand>;
using CommandReceiver = async::Receiver<EbpfCommand>;

// The outcome of offering one command through the slot.
enum class Offer {
    Sent,
    Busy,    // the slot was being filled at that moment
    Empty,   // the loader has not started (or never will)
    Full,    // the channel's places were all taken
    Closed,  // the poll task is gone
};
std::string_view describe(Offer offer);

// `ebpf_command_slot`: an optional sender of the loader's command channel behind a reader-writer
// lock. Filled once by the eBPF start task; read by everybody else at each send.
class EbpfCommandSlot {
public:
    // Tries the read lock and the channel without waiting.
    Offer try_offer(EbpfCommand command) const;
    // Waits for the read lock (held only briefly by the one writer), then tries the channel
    // without waiting.
    Offer offer(EbpfCommand command) const;

    // Stores the sender, replacing any earlier one.
    void fill(CommandSender sender);
    bool filled() const;
    // A copy of the sender, if there is one (waits for the read lock).
    std::optional<CommandSender> sender() const;

    // Holds the slot for writing: what `fill` does while it stores the sender.
    std::unique_lock<std::shared_mutex> hold_for_writing() { return std::unique_lock(mu_); }

private:
    static Offer send_locked(const std::optional<CommandSender>& sender, EbpfCommand command);

    mutable std::shared_mutex mu_;
    std::optional<CommandSender> sender_;
};

}  // namespace hv::ebpf_loader
