#include "ipc/admission.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ipc/framing.hpp"

namespace hv::ipc {

std::optional<std::uint32_t> parse_operator_uid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

AllowedUids::AllowedUids(uid_t effective_uid, std::optional<std::string_view> operator_uid_var) {
    auto add = [this](std::uint32_t uid) {
        if (!contains(uid)) uids_.push_back(uid);
    };
    add(0);
    add(static_cast<std::uint32_t>(effective_uid));
    const bool usable_text = operator_uid_var && valid_utf8(*operator_uid_var);
    if (usable_text) {
        if (auto uid = parse_operator_uid(*operator_uid_var)) add(*uid);
    }
    warn_root_only_ = !usable_text && effective_uid == 0;
}

AllowedUids AllowedUids::from_environment() {
    const char* v = std::getenv(kOperatorUidVar);
    return AllowedUids(geteuid(), v ? std::optional<std::string_view>(v) : std::nullopt);
}

bool AllowedUids::contains(std::uint32_t uid) const { return std::find(uids_.begin(), uids_.end(), uid) != uids_.end(); }

Result<std::uint32_t> peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::os(errno, "SO_PEERCRED"));
    if (len != sizeof(cred)) return fail("SO_PEERCRED: short answer");
    return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace hv::ipc
