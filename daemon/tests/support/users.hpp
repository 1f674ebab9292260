#pragma once
// A throw-away login user for tests that need a second real account (sudo callers, homes of
// other users, unprivileged runs): made with useradd (home under /home) and removed with its
// home when the object goes. Needs root; ok() is false otherwise.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace hv::test {

// Unprivileged uids without an account, for processes that only need to be someone else than
// the test and the daemon: nobody, a second user, and a bystander.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr uid_t kSecondUid = 4242;
inline constexpr uid_t kBystanderUid = 4343;

class ThrowawayUser {
public:
    ThrowawayUser();
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool ok() const { return ok_; }
    // Why the user could not be made (for a skip message).
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::filesystem::path& home() const { return home_; }

private:
    bool ok_ = false;
    std::string why_not_;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
};

}  // namespace hv::test
