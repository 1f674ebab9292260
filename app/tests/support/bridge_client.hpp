#pragma once
// A running build/bin/bridge_host for tests: requests go in as lines, answers are read back as
// lines. The child is killed and reaped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::test {

class BridgeClient {
public:
    // build/bin/bridge_host with --test-commands.
    BridgeClient();
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Writes one request line (a newline is added).
    void send(const std::string& line);
    // Closes the host's standard input: it answers what is in flight, then exits.
    void close_input();
    // The next answer line, waiting up to `limit`; none at the deadline or at the end of output.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The exit status after close_input(), waiting up to `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace hv::app::test
