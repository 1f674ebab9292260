// The update routes on the real daemon: without an updater, and with one whose manifest comes
// from an HTTPS stub the daemon trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "support/api_daemon.hpp"
#include "support/ed25519_signer.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using hv::test::ApiDaemon;

bool daemon_built() { return fs::exists(hv::test::daemon_binary()); }

// An HTTPS stub that serves a signed manifest, and a daemon whose updater reads it (a check every
// 6 hours unless asked for) and trusts the stub's authority through SSL_CERT_FILE.
struct ManifestStub {
    hv::test::StubServer stub{hv::test::StubServer::Options{.tls = true}};
    hv::test::Ed25519Signer signer;
    hv::test::TempDir ca_dir{"hv-update-ca"};

    // Serves `payload`, signed, as /manifest.json.
    void serve(const ordered_json& payload) {
        stub.on("GET", "/manifest.json",
                hv::test::StubReply{
                    .body = ordered_json{{"payload", payload}, {"signature", signer.sign_hex(payload.dump())}}.dump()});
    }

    ApiDaemon::Options daemon_options() {
        // The daemon may run as nobody: the authority's certificate where it can read it.
        ::chmod(ca_dir.path().c_str(), 0755);
        const fs::path ca = ca_dir.write("ca.pem", stub.ca()->cert_pem());
        ::chmod(ca.c_str(), 0644);
        return ApiDaemon::Options{
            .config = "\n[updater]\nenabled = true\nmanifest_url = \"" + stub.url("/manifest.json") +
                      "\"\ncheck_interval_secs = 21600\npublic_key_hex = \"" + signer.public_key_hex() + "\"\n",
            .env = {{"SSL_CERT_FILE", ca.string()}}};
    }
};

TEST(UpdateRoutes, WithoutAnUpdater) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ApiDaemon d;
    ASSERT_TRUE(d.start()) << d.log();
    auto status = d.call("GET", "/api/v1/updates/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body,
              R"({"current_version":"0.1.0","update_available":false,"message":"Auto-update checker is disabled"})");
    auto check = d.call("POST", "/api/v1/updates/check", "{}");
    EXPECT_EQ(check.status, 503u);
    EXPECT_EQ(check.body, R"({"ok":false,"message":"Auto-update checker is disabled in config"})");
}

TEST(UpdateRoutes, CheckRequestWakesTheTaskAndTheStatusShowsTheStagedRelease) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ManifestStub m;
    auto& stub = m.stub;
    const std::string binary(4096, 'x');
    stub.on("GET", "/bin", hv::test::StubReply{.body = binary});
    m.serve({{"version", "0.2.0"},
             {"platform", "linux-x86_64"},
             {"download_url", stub.url("/bin")},
             {"sha256", hv::digest::sha256_hex(binary)},
             {"size_bytes", binary.size()},
             {"release_notes", "Fixes"}});

    ApiDaemon d(m.daemon_options());
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.call("GET", "/api/v1/updates/status").body,
              R"({"current_version":"0.1.0","latest_version":null,"update_available":false,"last_check":null,)"
              R"("staged_path":null,"release_notes":null})");
    EXPECT_EQ(stub.request_count(), 0u);

    auto check = d.call("POST", "/api/v1/updates/check", "{}");
    EXPECT_EQ(check.status, 200u);
    EXPECT_EQ(check.body, R"({"ok":true,"message":"Update check triggered — next cycle will run immediately"})");
    ASSERT_TRUE(stub.wait_for_requests(1, 2s)) << d.log();
    ASSERT_TRUE(d.wait_log("Update staged and ready for install", 10s)) << d.log();
    const auto status = ordered_json::parse(d.call("GET", "/api/v1/updates/status").body);
    EXPECT_EQ(status["latest_version"], "0.2.0");
    EXPECT_EQ(status["update_available"], true);
    ASSERT_TRUE(status["staged_path"].is_string()) << status.dump();
    const fs::path staged = status["staged_path"].get<std::string>();
    EXPECT_EQ(staged.filename(), "halvorin-daemon-0.2.0-linux-x86_64");
    EXPECT_EQ(hv::test::read_file(staged), binary);
    EXPECT_EQ(hv::test::mode_of(staged), 0755u);
}

// A check asked for right after one ends is not lost to the wait that follows: a hundred times,
// each check request starts a check within 2 s.
TEST(UpdateRoutes, EveryCheckRequestedRightAfterACheckStartsOne) {
    if (!daemon_built()) GTEST_SKIP() << "halvorin-daemon is not built";
    ManifestStub m;
    auto& stub = m.stub;
    m.serve({{"version", "0.1.0"},          {"platform", "linux-x86_64"},
             {"download_url", stub.url("/bin")}, {"sha256", std::string(64, '0')},
             {"size_bytes", 1},             {"release_notes", "Same"}});
    ApiDaemon d(m.daemon_options());
    ASSERT_TRUE(d.start()) << d.log();

    auto checks_ended = [&] {
        const std::string log = d.log();
        std::size_t n = 0;
        for (auto at = log.find("Already up to date"); at != std::string::npos; at = log.find("Already up to date", at + 1))
            ++n;
        return n;
    };
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(d.call("POST", "/api/v1/updates/check", "{}").status, 200u);
        ASSERT_TRUE(stub.wait_for_requests(i + 1, 2s)) << "check " << i << " did not start\n" << d.log();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (checks_ended() < i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(checks_ended(), i + 1) << d.log();
    }
}

}  // namespace
