#include "support/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/process.hpp"

namespace hv::test {

ThrowawayUser::ThrowawayUser() {
    if (::geteuid() != 0) {
        why_not_ = "making a throw-away user needs root";
        return;
    }
    static std::atomic<unsigned> counter{0};
    name_ = "hvt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    // useradd locks /etc/passwd; a parallel test may hold it for a moment.
    ProgramResult r;
    for (int attempt = 0; attempt < 20; ++attempt) {
        r = run_program({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", name_});
        if (r.status != 10 && r.status != 1) break;  // 1: cannot update passwd, 10: cannot lock
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (r.status != 0) {
        why_not_ = "useradd failed: " + r.err;
        return;
    }
    const struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
        why_not_ = "the new user is not in the password database";
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    ok_ = true;
}

ThrowawayUser::~ThrowawayUser() {
    if (name_.empty() || (!ok_ && uid_ == 0 && why_not_.starts_with("making"))) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto r = run_program({"/usr/sbin/userdel", "-r", "-f", name_});
        if (r.status == 0 || r.status == 6 || r.status == 12) break;  // done, no such user, home not removed
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace hv::test
