// The TLS capture in the real daemon: started once, 3 s after start-up, by its start task.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using Daemon = hv::test::DaemonProcess;
using namespace std::chrono_literals;

bool kernel_ready() {
    return ::geteuid() == 0 && fs::exists("/sys/kernel/btf/vmlinux") && fs::exists("/sys/bus/event_source/devices/uprobe") &&
           fs::exists("/usr/lib/x86_64-linux-gnu/libssl.so.3");
}

TEST(DaemonTlsCapture, RootDaemonProbesTheSystemLibssl) {
    if (!kernel_ready()) GTEST_SKIP() << "needs root, the kernel's BTF, uprobes and the system libssl";
    hv::test::TempDir dir("hv-sslsniff-daemon", "/tmp");
    Daemon::Options o;
    o.env = Daemon::env_under(dir.path(), dir.path() / "daemon.toml");
    o.env["HALVORIN_SSLSNIFF_PATH"] = HV_TEST_SSLSNIFF_OBJECT;
    Daemon d(dir.path(), o);
    ASSERT_TRUE(d.wait_for("SSL uprobe interceptor started — LLM traffic visible", 20s)) << d.output();
    const std::string out = d.output();
    for (const std::string line : {
             std::string("INFO halvorin_daemon::ssl_sniff: Loading SSL sniff BPF object: ") + HV_TEST_SSLSNIFF_OBJECT + "\n",
             std::string("INFO halvorin_daemon::ssl_sniff: SSL sniff: trace-all mode enabled\n"),
             std::string("INFO halvorin_daemon::ssl_sniff: Using system libssl (no agent-specific lib found) "
                         "lib=/usr/lib/x86_64-linux-gnu/libssl.so.3\n"),
             std::string("INFO halvorin_daemon::ssl_sniff: SSL sniff initialized probes=8 libs=1\n"),
             std::string("INFO halvorin_daemon::ssl_sniff: SSL ring buffer created (persistent consumer — no position reset)\n"),
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(DaemonTlsCapture, OrdinaryUserDaemonRunsWithoutIt) {
    hv::test::TempDir dir("hv-sslsniff-daemon", "/tmp");
    ::chmod(dir.path().c_str(), 0777);
    Daemon::Options o;
    o.drop_to_nobody = ::geteuid() == 0;
    o.env = Daemon::env_under(dir.path(), dir.path() / "daemon.toml");
    o.env["XDG_RUNTIME_DIR"] = (dir.path() / "run").string();
    o.env["HALVORIN_SSLSNIFF_PATH"] = HV_TEST_SSLSNIFF_OBJECT;
    Daemon d(dir.path(), o);
    const auto line = d.wait_for("SSL sniff disabled", 20s);
    ASSERT_TRUE(line) << d.output();
    EXPECT_NE(line->find("WARN halvorin_daemon::pipeline::tasks: SSL sniff disabled err=\"SSL sniff requires root\""),
              std::string::npos)
        << *line;
    EXPECT_TRUE(d.alive());
}

}  // namespace
