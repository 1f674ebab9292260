#pragma once
// Which peers the local socket admits: the kernel-reported uid of the connecting process must be
// 0, the daemon's effective uid or the operator's uid from HV_OPERATOR_UID.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::ipc {

// Environment variable naming the operator's uid.
inline constexpr const char* kOperatorUidVar = "HV_OPERATOR_UID";

// The whole text as an unsigned 32-bit decimal number: an optional "+", then one or more digits,
// at most 4294967295. Anything else (blanks, "-", letters, empty) gives nothing.
std::optional<std::uint32_t> parse_operator_uid(std::string_view text);

class AllowedUids {
public:
    // `operator_uid_var` is the raw value of HV_OPERATOR_UID, or nothing when it is not set.
    AllowedUids(uid_t effective_uid, std::optional<std::string_view> operator_uid_var);
    // Reads the effective uid and HV_OPERATOR_UID of this process.
    static AllowedUids from_environment();

    bool contains(std::uint32_t uid) const;
    const std::vector<std::uint32_t>& uids() const { return uids_; }
    // True when a root daemon got no usable HV_OPERATOR_UID text (unset or not UTF-8), so only
    // root may connect and start-up should say so. A set but unparsable value does not count.
    bool warn_root_only() const { return warn_root_only_; }

private:
    std::vector<std::uint32_t> uids_;
    bool warn_root_only_ = false;
};

// The uid of the peer of a connected unix socket, as the kernel reports it (SO_PEERCRED).
Result<std::uint32_t> peer_uid(int fd);

}  // namespace hv::ipc
