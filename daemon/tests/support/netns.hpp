#pragma once
// A private network for tests that load firewall rules: the calling thread moves into a fresh
// network namespace (threads and processes it starts afterwards are born there), joined by a
// veth pair (10.9.0.1/24 here) to a peer namespace that listens on 10.9.0.2:8080 and
// 10.9.0.3:8080. Nothing the test sends leaves the two namespaces; both vanish when the object
// goes and nothing is left in them.
//
// Create it on the test's main thread before any runtime or worker thread, and let it go on the
// same thread after they have ended.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hv::test {

class NetnsLab {
public:
    // The lab, or none with the reason in `why_not` (not root, no network namespaces, no `ip`).
    static std::unique_ptr<NetnsLab> enter(std::string& why_not);
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // A listener on 127.0.0.1 inside the lab.
    uint16_t loopback_port() const { return loopback_port_; }

private:
    NetnsLab() = default;
    bool setup(std::string& why_not);
    void accept_loop();

    int original_ns_ = -1;
    int own_ns_ = -1;
    int peer_ns_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> listeners_;
    uint16_t loopback_port_ = 0;
    std::thread acceptor_;
};

// Runs a program (searched on PATH) with its arguments and waits; its exit code, or -1 when it
// could not run or was killed.
int run_quiet(const std::vector<std::string>& argv);

}  // namespace hv::test
