// The real halvorin-daemon (as nobody when the tests run as root) with its gateway on a free
// loopback port and the OpenAI origin pointed at a loopback HTTPS stub.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/api_daemon.hpp"
#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hv::test::DaemonProcess;
using hv::test::StubServer;

class GatewayDaemon : public ::testing::Test {
protected:
    hv::test::TempDir dir{"hv-gateway-daemon", "/tmp"};
    std::shared_ptr<hv::test::TestCa> ca = std::make_shared<hv::test::TestCa>();
    std::unique_ptr<StubServer> stub;
    hv::test::ReservedPort gateway_reserved, api_reserved;
    std::uint16_t gateway_port = gateway_reserved.port();

    void SetUp() override {
        ::chmod(dir.path().c_str(), 0777);  // the unprivileged daemon writes here
        StubServer::Options o;
        o.tls = true;
        o.ca = ca;
        stub = std::make_unique<StubServer>(o);
    }

    std::unique_ptr<DaemonProcess> start(std::uint16_t port) {
        const fs::path ca_file = dir.write("ca.pem", ca->cert_pem());
        ::chmod(ca_file.c_str(), 0644);
        const fs::path cfg = dir.write("daemon.toml", "[daemon]\nsocket_path = \"" + (dir / "d.sock").string() +
                                                          "\"\n\n[http_api]\nbind = \"" +
                                                          api_reserved.addr() + "\"\n");
        ::chmod(cfg.c_str(), 0644);
        DaemonProcess::Options opt;
        opt.drop_to_nobody = true;
        opt.env = {{"TMPDIR", dir.path().string()},
                   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                   {"HOME", (dir / "home").string()},
                   {"HALVORIN_TEST_ROOT", (dir / "root").string()},
                   {"HALVORIN_CONFIG", cfg.string()},
                   {"HALVORIN_GATEWAY_ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"HALVORIN_OPENAI_URL", stub->url("")},
                   {"SSL_CERT_FILE", ca_file.string()}};
        return std::make_unique<DaemonProcess>(dir.path(), std::move(opt));
    }
};

TEST_F(GatewayDaemon, ForwardsCurlAndReportsUpstreamFailure) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    stub->on("POST", "/v1/chat/completions",
             {.status = 200, .headers = {{"Content-Type", "application/json"}},
              .body = R"({"choices":[{"message":{"content":"hi"}}]})"});
    auto d = start(gateway_port);
    ASSERT_TRUE(d->wait_for("LLM Gateway listening (OpenAI-compatible proxy) addr=127.0.0.1:" + std::to_string(gateway_port),
                            30s))
        << d->output();
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
    const auto r = hv::test::run_command("curl -s 127.0.0.1:" + std::to_string(gateway_port) +
                                         "/v1/chat/completions -H 'x-target-provider: openai' "
                                         "-H 'Proxy-Authorization: Basic eA==' -d '" + body + "'");
    EXPECT_EQ(r.output, R"({"choices":[{"message":{"content":"hi"}}]})");
    ASSERT_EQ(stub->request_count(), 1u);
    const auto got = stub->requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.header("x-target-provider"), "openai");
    EXPECT_FALSE(got.header("proxy-authorization"));
    EXPECT_TRUE(d->wait_for("Gateway captured LLM request provider=openai model=m prompt=hello"));
    EXPECT_TRUE(d->wait_for("Gateway captured LLM response provider=openai"));

    stub->stop();
    auto down = hv::test::http_request(gateway_port, "POST", "/v1/chat/completions", {}, body);
    ASSERT_TRUE(down) << down.error().to_string() << d->output();
    EXPECT_EQ(down->status, 502u);
    EXPECT_TRUE(down->body.starts_with(R"({"error":{"message":"upstream error: )")) << down->body;
    const auto line = d->wait_for("Gateway: upstream request failed");
    ASSERT_TRUE(line) << d->output();
    EXPECT_NE(line->find("ERROR"), std::string::npos);
    EXPECT_NE(line->find("provider=openai"), std::string::npos);
    EXPECT_TRUE(d->alive());
}

// A prompt and a reply that carry a key, through the daemon's gateway: the stored events show
// the key masked to a reader with the read-only token.
TEST_F(GatewayDaemon, KeysInPromptsAndRepliesAreStoredMasked) {
    const std::string gh = "ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // "ghp_" and 36 letters
    stub->on("POST", "/v1/chat/completions",
             {.status = 200, .headers = {{"Content-Type", "application/json"}},
              .body = R"({"model":"m","choices":[{"message":{"content":"set it to )" + gh + R"("}}]})"});
    const fs::path ca_file = dir.write("ca.pem", ca->cert_pem());
    ::chmod(ca_file.c_str(), 0644);
    hv::test::ApiDaemon::Options o;
    o.env = {{"HALVORIN_GATEWAY_ADDR", "127.0.0.1:0"},
             {"HALVORIN_OPENAI_URL", stub->url("")},
             {"SSL_CERT_FILE", ca_file.string()}};
    hv::test::ApiDaemon d(o);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(d.wait_log("LLM Gateway listening (OpenAI-compatible proxy)")) << d.log();
    std::uint16_t port = 0;
    for (std::uint16_t p : hv::test::listening_ports(d.pid()))
        if (p != d.port()) port = p;
    ASSERT_NE(port, 0) << d.log();

    auto r = hv::test::http_request(port, "POST", "/v1/chat/completions", {{"x-target-provider", "openai"}},
                                    R"({"model":"m","messages":[{"role":"user","content":"push with )" + gh + R"("}]})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200u);
    EXPECT_NE(r->body.find(gh), std::string::npos);  // the traffic itself is not changed

    const std::string read_only = d.read_only_token();
    ASSERT_FALSE(read_only.empty());
    std::string events;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        auto got = hv::test::http_request(d.port(), "GET", "/api/v1/events", {{"Authorization", "Bearer " + read_only}});
        ASSERT_TRUE(got);
        ASSERT_EQ(got->status, 200u) << got->body;
        events = got->body;
        if (events.find("push with ghp_****") != std::string::npos && events.find("set it to ghp_****") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(events.find("\"response_text\":\"push with ghp_****\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"response_text\":\"set it to ghp_****\""), std::string::npos) << events;
    EXPECT_EQ(events.find(gh), std::string::npos) << events;
}

TEST_F(GatewayDaemon, TakenPortIsLoggedAndTheDaemonRunsOn) {
    StubServer holder;  // listens on the port first
    auto d = start(holder.port());
    const auto line = d->wait_for("LLM gateway exited with error", 30s);
    ASSERT_TRUE(line) << d->output();
    EXPECT_NE(line->find("ERROR"), std::string::npos);
    EXPECT_NE(line->find("gateway: bind 127.0.0.1:" + std::to_string(holder.port()) + ": Address already in use"),
              std::string::npos)
        << *line;
    ASSERT_TRUE(d->wait_for("Halvorin Security daemon ready", 30s));
    EXPECT_TRUE(d->alive());
}

}  // namespace
