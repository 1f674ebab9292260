#pragma once
// Test helpers of the route tests: a fake /proc under HALVORIN_TEST_ROOT and child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {

// A python3 process with a `sleep` child; `ignore_term` makes the parent outlive SIGTERM.
struct Family {
    Child parent;
    uint32_t child = 0;

    void start(bool ignore_term) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string code = "import signal,subprocess,time\n";
        if (ignore_term) code += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n";
        code += "c=subprocess.Popen(['sleep','300'])\nprint(c.pid,flush=True)\ntime.sleep(300)\n";
        parent.start({python3(), "-c", code}, fds[1]);
        ::close(fds[1]);
        std::string line;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        ::close(fds[0]);
        ASSERT_FALSE(line.empty());
        child = static_cast<uint32_t>(std::stoul(line));
    }
    ~Family() {
        if (child) ::kill(static_cast<pid_t>(child), SIGKILL);
        parent.stop();
        if (child) wait_gone(child);
    }
};

}  // namespace hv::test
