#pragma once
// An attacker in a user and mount namespace of its own (`unshare -Urm`, util-linux): as nobody
// (uid 65534), it may bind-mount whatever it can read over its own folders, and /proc/<pid>/root
// then shows that view to anyone who follows the link. The object runs a shell script there (a
// UserProcess); the script's set-up ends when it prints "ready" on a line of its own, and the
// process then stays (sleeping) until the object goes, when it is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {

class OwnNamespace {
public:
    // `script` runs with `sh -c`; in it "$$" is the namespace's process (pid()).
    explicit OwnNamespace(const std::string& script);
    ~OwnNamespace();
    OwnNamespace(const OwnNamespace&) = delete;
    OwnNamespace& operator=(const OwnNamespace&) = delete;

    // True once the script printed "ready" (waiting up to `limit`); false when it failed or
    // ended first (output() says why).
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // What the script printed so far (standard output and error).
    std::string output() const;

private:
    TempDir dir_{"hv-own-ns"};
    std::filesystem::path out_;
    std::unique_ptr<UserProcess> process_;
};

}  // namespace hv::test
