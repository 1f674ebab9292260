#include "ebpf_loader/command.hpp"

#include <array>

#include "common/json.hpp"

namespace hv::ebpf_loader {

namespace {

constexpr std::array<std::string_view, EbpfCommand::kVariants> kNames = {
    "BlockFile",     "UnblockFile",      "BlockIp",       "UnblockIp",          "SetEnforce",    "SetDlp",
    "AllowKeyDestinationIp", "BlockSends", "SetAllowedDir", "ClearAllowedDirs", "BlockDir",      "ClearBlockedDirs",
    "TrackAgentPid", "ContainPid",       "ReleasePid",    "SetDaemonPid",       "AllowContainedExec",
    "DisallowContainedExec", "KeepOnlyAllowedDirs", "KeepOnlyBlockedDirs",
};

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// `["/a", "/b"]`
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& i : items) {
        if (out.size() > 1) out += ", ";
        out += json::debug_quote(i);
    }
    return out + "]";
}

}  // namespace

std::string_view EbpfCommand::name() const { return kNames[value.index()]; }

std::string EbpfCommand::describe() const {
    std::string n(name());
    auto one = [&](const std::string& inner) { return n + "(" + inner + ")"; };
    using C = EbpfCommand;
    return std::visit(Overload{
                          [&](const C::BlockFile& c) { return one(json::debug_quote(c.path)); },
                          [&](const C::UnblockFile& c) { return one(json::debug_quote(c.path)); },
                          [&](const C::BlockIp& c) { return one(json::debug_quote(c.ip)); },
                          [&](const C::UnblockIp& c) { return one(json::debug_quote(c.ip)); },
                          [&](const C::SetEnforce& c) { return one(c.on ? "true" : "false"); },
                          [&](const C::SetDlp& c) { return one(c.on ? "true" : "false"); },
                          [&](const C::AllowKeyDestinationIp& c) { return one(json::debug_quote(c.ip)); },
                          [&](const C::BlockSends& c) {
                              return n + " { dest: " + json::debug_quote(c.dest) + ", pid: " + std::to_string(c.pid) + " }";
                          },
                          [&](const C::SetAllowedDir& c) { return one(json::debug_quote(c.path)); },
                          [&](const C::ClearAllowedDirs&) { return n; },
                          [&](const C::BlockDir& c) { return one(json::debug_quote(c.path)); },
                          [&](const C::ClearBlockedDirs&) { return n; },
                          [&](const C::TrackAgentPid& c) { return one(std::to_string(c.pid)); },
                          [&](const C::ContainPid& c) { return one(std::to_string(c.pid)); },
                          [&](const C::ReleasePid& c) { return one(std::to_string(c.pid)); },
                          [&](const C::SetDaemonPid& c) { return one(std::to_string(c.pid)); },
                          [&](const C::AllowContainedExec& c) { return one(json::debug_quote(c.comm)); },
                          [&](const C::DisallowContainedExec& c) { return one(json::debug_quote(c.comm)); },
                          [&](const C::KeepOnlyAllowedDirs& c) { return one(quoted_list(c.paths)); },
                          [&](const C::KeepOnlyBlockedDirs& c) { return one(quoted_list(c.paths)); },
                      },
                      value);
}

std::string_view describe(Offer offer) {
    switch (offer) {
        case Offer::Sent: return "sent";
        case Offer::Busy: return "command slot busy";
        case Offer::Empty: return "eBPF loader not running";
        case Offer::Full: return "command channel full";
        case Offer::Closed: return "command channel closed";
    }
    return "";
}

Offer EbpfCommandSlot::send_locked(const std::optional<CommandSender>& sender, EbpfCommand command) {
    if (!sender) return Offer::Empty;
    switch (sender->try_send(std::move(command))) {
        case async::TrySend::Sent: return Offer::Sent;
        case async::TrySend::Full: return Offer::Full;
        case async::TrySend::Closed: return Offer::Closed;
    }
    return Offer::Closed;
}

Offer EbpfCommandSlot::try_offer(EbpfCommand command) const {
    std::shared_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return Offer::Busy;
    return send_locked(sender_, std::move(command));
}

Offer EbpfCommandSlot::offer(EbpfCommand command) const {
    std::shared_lock lk(mu_);
    return send_locked(sender_, std::move(command));
}

void EbpfCommandSlot::fill(CommandSender sender) {
    std::unique_lock lk(mu_);
    sender_ = std::move(sender);
}

bool EbpfCommandSlot::filled() const {
    std::shared_lock lk(mu_);
    return sender_.has_value();
}

std::optional<CommandSender> EbpfCommandSlot::sender() const {
    std::shared_lock lk(mu_);
    return sender_;
}

}  // namespace hv::ebpf_loader
