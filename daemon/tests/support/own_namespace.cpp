#include "support/own_namespace.hpp"

#include <sys/stat.h>

#include <thread>

#include "support/users.hpp"

namespace hv::test {

OwnNamespace::OwnNamespace(const std::string& script) : out_(dir_.path() / "out") {
    ::chmod(dir_.path().c_str(), 0755);
    process_ = std::make_unique<UserProcess>(kNobodyUid,
                                             std::vector<std::string>{"unshare", "-Urm", "sh", "-c",
                                                                      script + "\necho ready\nexec sleep 600\n"},
                                             out_);
}

OwnNamespace::~OwnNamespace() = default;

std::string OwnNamespace::output() const { return read_file(out_); }

bool OwnNamespace::ready(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (output().find("ready\n") != std::string::npos) return true;
        if (!process_ || !process_->running()) return output().find("ready\n") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace hv::test
