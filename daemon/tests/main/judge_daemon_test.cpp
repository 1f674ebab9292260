// The real daemon's judge at start-up: the local probe against a loopback stub, the edge mode
// without an on-device runtime, and dataset capture in a private directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using hv::test::ApiDaemon;
using hv::test::StubReply;
using hv::test::StubServer;

bool daemon_built() { return fs::exists(hv::test::daemon_binary()); }

TEST(JudgeDaemon, LocalProbeConnectedAndCapture) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    StubServer stub;
    stub.on("GET", "/api/tags", StubReply{200, {}, R"({"models":[]})"});
    ApiDaemon::Options opt;
    opt.config = "\n[slm]\nmode = \"local\"\ncapture_dataset = true\n";
    opt.env["HALVORIN_OLLAMA_URL"] = stub.url("");
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("SLM local mode — ollama connected model=gemma3:4b")) << d.log();
    ASSERT_TRUE(d.wait_log("dataset exporter: capturing distillation pairs")) << d.log();
    EXPECT_NE(d.log().find("max_bytes=268435456"), std::string::npos) << d.log();
    EXPECT_EQ(stub.requests().at(0).target, "/api/tags");
    // The directory the daemon made for the dataset is private.
    const std::string log = d.log();
    const auto at = log.find("dataset exporter: capturing distillation pairs path=");
    ASSERT_NE(at, std::string::npos);
    const auto start = at + std::string("dataset exporter: capturing distillation pairs path=").size();
    const fs::path file = log.substr(start, log.find(' ', start) - start);
    EXPECT_EQ(file.filename(), "security-graph.jsonl");
    EXPECT_EQ(hv::test::mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(hv::test::mode_of(file), 0600u);
}

TEST(JudgeDaemon, LocalProbeUnreachable) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    StubServer stub;
    stub.on("GET", "/api/tags", StubReply{503, {}, "down"});
    ApiDaemon::Options opt;
    opt.config = "\n[slm]\nmode = \"local\"\n";
    opt.env["HALVORIN_OLLAMA_URL"] = stub.url("");
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("WARN halvorin_daemon::analyzer::slm: SLM local mode — ollama not reachable at 127.0.0.1:11434"))
        << d.log();
}

TEST(JudgeDaemon, EdgeModeWithoutRuntime) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ApiDaemon::Options opt;
    opt.config = "\n[slm]\nmode = \"edge\"\n";
    ApiDaemon d(opt);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("SLM edge mode — security brain not loaded (see earlier warning)")) << d.log();
    const std::string log = d.log();
    const auto warn = log.find("WARN halvorin_daemon::analyzer::slm: edge security brain unavailable");
    ASSERT_NE(warn, std::string::npos) << log;
    const std::string line = log.substr(warn, log.find('\n', warn) - warn);
    EXPECT_NE(line.find("error=\"model file not found: "), std::string::npos) << line;
    EXPECT_NE(line.find("/var/lib/halvorin/models/security-brain.litertlm\""), std::string::npos) << line;
    EXPECT_LT(warn, log.find("SLM edge mode — security brain not loaded"));
}

}  // namespace
