// The update checker against an HTTPS stub with a test-made CA, its manifests signed with a key
// pair made by the test; the staged files under a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "support/ed25519_signer.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "updater/updater.hpp"

namespace hv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::StubReply;
using test::StubServer;

const std::string kBinary = std::string(100'000, 'b') + "halvorin";

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = async::Runtime::build(async::Runtime::Options{2, 1});
        ASSERT_TRUE(built);
        rt_ = std::move(*built);
        stub_.on("GET", "/bin", StubReply{.body = kBinary});
        log::set_filter("info,halvorin_daemon::updater=debug");
    }
    void TearDown() override {
        log::set_filter("info");
        if (rt_) rt_->shutdown(2s);
    }

    ordered_json payload(std::string version = "0.2.0") const {
        return {{"version", std::move(version)},
                {"platform", "linux-x86_64"},
                {"download_url", stub_.url("/bin")},
                {"sha256", digest::sha256_hex(kBinary)},
                {"size_bytes", kBinary.size()},
                {"release_notes", "Faster"},
                {"min_version", nullptr}};
    }
    // The manifest document: the payload re-indented, signed over its compact form.
    std::string signed_doc(const ordered_json& p) const {
        return "{\n  \"payload\": " + p.dump(4) + ",\n  \"signature\": \"" + signer_.sign_hex(p.dump()) + "\"\n}";
    }
    void serve(const ordered_json& p) { stub_.on("GET", "/manifest.json", StubReply{.body = signed_doc(p)}); }

    std::shared_ptr<UpdateChecker> checker(std::optional<std::string> key, std::string url = "") {
        UpdateChecker::Options o;
        o.ca_file = stub_.ca()->cert_file();
        o.first_delay = 1h;
        return UpdateChecker::new_with_key(url.empty() ? stub_.url("/manifest.json") : url, 21600, std::move(key), o);
    }
    std::shared_ptr<UpdateChecker> checker() { return checker(signer_.public_key_hex()); }
    Result<void> check(UpdateChecker& c) {
        return boost::asio::co_spawn(rt_->executor(), c.check_once(), boost::asio::use_future).get();
    }

    test::TempRoot root_;  // staging below the test root (as root) or below TMPDIR
    std::unique_ptr<async::Runtime> rt_;
    StubServer stub_{StubServer::Options{.tls = true}};
    test::Ed25519Signer signer_;
    log::Capture cap_{true};
};

std::vector<std::string> messages(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.target == "halvorin_daemon::updater") out.push_back(r.message);
    return out;
}

TEST(UpdateVersions, IsNewer) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    } cases[] = {
        {"0.1.0", "0.1.1", true},       {"0.1.0", "0.1.0.1", true},         {"0.1.0", "0.1", false},
        {"0.1.0", "0.1.0-beta", false}, {"0.1.0", "release-0.2.0", true},   {"1.2.3.4", "1.2.3.4.5", false},
        {"0.1.0", "+0.+2", true},       {"0.1.0", "0.0.9", false},          {"0.1.0", "99999999999999999999", false},
        {"0.1.0", "", false},           {"0.1.0", "0..2", true},            {"0.3.0", "0.2.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateChecker::is_newer(c.current, c.candidate), c.newer) << c.candidate;
}

TEST_F(UpdaterTest, VerificationFailuresInOrder) {
    const ordered_json p = payload();
    const std::string sig = signer_.sign_hex(p.dump());
    auto doc = [](const std::string& text) {
        auto m = json::from_json<SignedUpdateManifest>(text);
        EXPECT_TRUE(m) << text;
        return m ? *m : SignedUpdateManifest{};
    };
    const auto good = doc(ordered_json{{"payload", p}, {"signature", sig}}.dump());
    ordered_json reordered = ordered_json::object();
    reordered["platform"] = p["platform"];
    for (const auto& [k, v] : p.items())
        if (k != "platform") reordered[k] = v;
    const ordered_json as_text = p.dump();
    const std::string dup_payload = R"({"version":"0.2.0","version":"0.3.0"})";
    struct Case {
        std::optional<std::string> key;
        SignedUpdateManifest m;
        std::string error;  // the whole chain, or its start when it ends in "…"
    } cases[] = {
        {std::nullopt, good,
         "No update_signing_pubkey configured — refusing to trust manifest. Set [updater].public_key_hex in daemon.toml"},
        {"", good, "Update signing key is all-zeros (placeholder)."},
        {"000", good, "Update signing key is all-zeros (placeholder)."},
        {"0g" + std::string(62, 'a'), good,
         "Invalid Ed25519 pubkey hex: Invalid hex at position 0: invalid digit found in string"},
        {std::string(62, 'a'), good, "Ed25519 pubkey must be 32 bytes, got 31"},
        {"02" + std::string(62, 'f'), good, "Invalid Ed25519 public key: not a point of the curve"},
        {signer_.public_key_hex(), doc(ordered_json{{"payload", p}, {"signature", "abc"}}.dump()),
         "Invalid signature hex: Hex string has odd length"},
        {signer_.public_key_hex(), doc(ordered_json{{"payload", p}, {"signature", sig.substr(2)}}.dump()),
         "Ed25519 signature must be 64 bytes, got 63"},
        {signer_.public_key_hex(), doc(ordered_json{{"payload", reordered}, {"signature", sig}}.dump()),
         "Ed25519 signature verification failed: signature does not match"},
        {signer_.public_key_hex(),
         doc(ordered_json{{"payload", as_text}, {"signature", signer_.sign_hex(as_text.dump())}}.dump()),
         "Verified payload does not match UpdateManifest schema: invalid type: string \"{\\\"version\\\":…"},
        {signer_.public_key_hex(),
         doc(R"({"payload":)" + dup_payload + R"(,"signature":")" +
             signer_.sign_hex(R"({"version":"0.3.0"})") + "\"}"),
         "Verified payload does not match UpdateManifest schema: duplicate field `version`"},
    };
    for (const auto& c : cases) {
        auto r = checker(c.key)->verify_and_extract(c.m);
        ASSERT_FALSE(r) << c.error;
        const std::string got = r.error().to_string();
        if (c.error.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.error);
    }
    // Re-indented is the same payload; the array form of the seven values is accepted too.
    auto ok = checker()->verify_and_extract(doc(signed_doc(p)));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->version, "0.2.0");
    EXPECT_EQ(ok->size_bytes, kBinary.size());
    const ordered_json arr = {"0.3.0", "linux-x86_64", "https://x/y", "AB", 5, "n", "0.1"};
    auto from_array = checker()->verify_and_extract(doc(signed_doc(arr)));
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(from_array->min_version, "0.1");
}

TEST_F(UpdaterTest, SignedNewerReleaseIsStaged) {
    serve(payload());
    auto c = checker();
    ASSERT_TRUE(check(*c));
    const fs::path staged = c->staging_dir() / "halvorin-daemon-0.2.0-linux-x86_64";
    EXPECT_EQ(test::read_file(staged), kBinary);
    EXPECT_EQ(test::mode_of(staged), 0755u);
    EXPECT_EQ(test::mode_of(c->staging_dir()), 0700u);
    EXPECT_FALSE(fs::exists(staged.string() + ".tmp"));
    EXPECT_EQ(messages(cap_), (std::vector<std::string>{"Checking for updates", "New version available",
                                                         "Update binary verified and staged",
                                                         "Update staged and ready for install"}));
    const auto s = c->status()->snapshot();
    EXPECT_EQ(s.latest_version, "0.2.0");
    EXPECT_TRUE(s.update_available);
    EXPECT_EQ(s.staged_path, staged.string());
    EXPECT_EQ(s.release_notes, "Faster");
    ASSERT_TRUE(s.last_check);
    EXPECT_TRUE(s.last_check->ends_with("+00:00")) << *s.last_check;
    const std::string j = c->status()->to_json();
    EXPECT_TRUE(j.starts_with(R"({"current_version":"0.1.0","latest_version":"0.2.0","update_available":true,)")) << j;
    EXPECT_TRUE(j.ends_with(R"(,"release_notes":"Faster"})")) << j;

    // A replayed older (still newer than ours) manifest is refused and changes nothing.
    serve(payload("0.1.5"));
    auto r = check(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Update manifest downgrade refused: version 0.1.5 is older than 0.2.0");
    EXPECT_EQ(c->status()->snapshot().last_check, s.last_check);
}

TEST_F(UpdaterTest, DownloadsThatDoNotVerifyLeaveNothing) {
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        std::string error;
    } cases[] = {
        {"one byte more announced", [](ordered_json& p) { p["size_bytes"] = kBinary.size() + 1; },
         "Size mismatch: expected 100009 bytes, got 100008 bytes"},
        {"one byte less announced", [](ordered_json& p) { p["size_bytes"] = kBinary.size() - 1; },
         "Size mismatch: expected 100007 bytes, got 100008 bytes"},
        {"wrong digit",
         [](ordered_json& p) {
             std::string d = p["sha256"];
             d[0] = d[0] == '0' ? '1' : '0';
             p["sha256"] = d;
         },
         "SHA-256 mismatch: expected "},
        {"plain http", [](ordered_json& p) { p["download_url"] = "http://127.0.0.1:1/bin"; },
         "Download URL must be HTTPS"},
        {"not found", [this](ordered_json& p) { p["download_url"] = stub_.url("/none"); },
         "Download returned HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        cap_.clear();
        ordered_json p = payload();
        c.change(p);
        serve(p);
        auto ck = checker();
        ASSERT_TRUE(check(*ck)) << c.name;
        auto errors = cap_.find("Update download/verify failed");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].level, log::Level::Error);
        EXPECT_TRUE(errors[0].field("err")->starts_with(c.error)) << *errors[0].field("err");
        const auto s = ck->status()->snapshot();
        EXPECT_TRUE(s.update_available) << c.name;
        EXPECT_FALSE(s.staged_path) << c.name;
        if (fs::exists(ck->staging_dir())) {
            EXPECT_TRUE(fs::is_empty(ck->staging_dir())) << c.name;
        }
    }
    // An upper-case digest that matches is fine.
    ordered_json p = payload();
    std::string d = p["sha256"];
    for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    p["sha256"] = d;
    serve(p);
    auto ck = checker();
    ASSERT_TRUE(check(*ck));
    EXPECT_TRUE(ck->status()->snapshot().staged_path);
}

TEST_F(UpdaterTest, OutcomesWithoutDownload) {
    // min_version above ours: the prefixed notes, an earlier staged path survives.
    serve(payload());
    auto c = checker();
    ASSERT_TRUE(check(*c));
    const auto staged = c->status()->snapshot().staged_path;
    ASSERT_TRUE(staged);
    ordered_json p = payload("0.3.0");
    p["min_version"] = "0.2";
    serve(p);
    ASSERT_TRUE(check(*c));
    auto s = c->status()->snapshot();
    EXPECT_EQ(s.release_notes, "[Manual update required — version below minimum 0.2] Faster");
    EXPECT_EQ(s.staged_path, staged);
    EXPECT_EQ(s.latest_version, "0.3.0");
    EXPECT_EQ(cap_.find("Current version too old for auto-update — manual install required").size(), 1u);

    // Another platform: DEBUG line, only last_check moves.
    p = payload("0.4.0");
    p["platform"] = "Linux-x86_64";
    serve(p);
    ASSERT_TRUE(check(*c));
    auto mismatch = cap_.find("Manifest platform mismatch — skipping");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(*mismatch[0].field("our_platform"), "linux-x86_64");
    EXPECT_EQ(c->status()->snapshot().latest_version, "0.3.0");

    // Our own version on a fresh checker: up to date, path and notes cleared.
    auto fresh = checker();
    serve(payload("0.1"));
    ASSERT_TRUE(check(*fresh));
    s = fresh->status()->snapshot();
    EXPECT_FALSE(s.update_available);
    EXPECT_EQ(s.latest_version, "0.1");
    EXPECT_FALSE(s.staged_path);
    EXPECT_FALSE(s.release_notes);
}

TEST_F(UpdaterTest, CheckFailuresKeepTheStatus) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<UpdateChecker>()> make;
        StubReply reply;
        std::string error;
    } cases[] = {
        {"plain http", [this] { return checker(signer_.public_key_hex(), "http://127.0.0.1:1/m"); }, {},
         "Update manifest URL must be HTTPS"},
        {"capital scheme", [this] { return checker(signer_.public_key_hex(), "HTTPS://127.0.0.1:1/m"); }, {},
         "Update manifest URL must be HTTPS"},
        {"404", [this] { return checker(); }, StubReply{.status = 404}, "Manifest fetch returned HTTP 404 Not Found"},
        {"garbage", [this] { return checker(); }, StubReply{.body = "{\"payload\":1} x"},
         "Failed to parse signed update manifest"},
        {"too big", [this] { return checker(); }, StubReply{.body = std::string(2 << 20, ' ')},
         "Failed to read update manifest body"},
        {"no key", [this] { return checker(std::nullopt); }, StubReply{.body = signed_doc(payload())},
         "Update manifest signature verification failed — refusing to trust"},
    };
    for (const auto& c : cases) {
        stub_.clear_requests();
        stub_.on("GET", "/manifest.json", c.reply);
        auto ck = c.make();
        auto r = check(*ck);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name << ": " << r.error().to_string();
        EXPECT_FALSE(ck->status()->snapshot().last_check) << c.name;
        if (std::string_view(c.name).find("http") != std::string_view::npos) {
            EXPECT_EQ(stub_.request_count(), 0u);
        }
    }
}

TEST_F(UpdaterTest, TriggerStartsACheckAtOnceAndPullsCoalesce) {
    serve(payload("0.1.0"));
    auto c = checker();
    auto task = boost::asio::co_spawn(rt_->executor(), UpdateChecker::run(c), boost::asio::use_future);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stub_.request_count(), 0u);  // the first check waits an hour
    c->trigger()->pull();
    ASSERT_TRUE(stub_.wait_for_requests(1, 2s));
    // Pulls while waiting for the pause: one check each time it wakes, never a pile-up.
    for (int i = 0; i < 5; ++i) c->trigger()->pull();
    ASSERT_TRUE(stub_.wait_for_requests(2, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(stub_.request_count(), 3u);
    rt_->shutdown(2s);
    rt_.reset();
}

TEST(UpdateInterval, HeldToTenSecondsToSevenDaysWithOneWarning) {
    struct Case {
        uint64_t configured;
        uint64_t used;
        bool warned;
    } cases[] = {{0, 10, true}, {10, 10, false}, {21600, 21600, false}, {604800, 604800, false},
                 {604801, 604800, true}, {UINT64_MAX, 604800, true}};
    for (const auto& c : cases) {
        log::Capture cap(true);
        auto checker = UpdateChecker::new_with_key("https://127.0.0.1:1/m.json", c.configured, std::nullopt);
        EXPECT_EQ(checker->check_interval_secs(), c.used) << c.configured;
        const auto warned = cap.find("Update check interval out of range — clamped");
        ASSERT_EQ(warned.size(), c.warned ? 1u : 0u) << c.configured;
        if (c.warned) EXPECT_EQ(*warned[0].field("interval_secs"), std::to_string(c.used));
    }
}

// An executor over an io_context that counts what is asked of it (work to run, work to track) and,
// at a chosen step, runs a hook right there, in the middle of whatever asked. While the hook runs,
// work handed to the executor runs at once, so the hook sees its effects before the step goes on.
struct SteppedContext {
    boost::asio::io_context io;
    std::atomic<int> countdown{0};  // the step at which the hook runs; 0: none
    std::function<void()> hook;
    std::atomic<bool> hooked{false};
    static inline thread_local bool in_hook = false;

    void step() {
        if (countdown.load() <= 0 || countdown.fetch_sub(1) != 1) return;
        in_hook = true;
        hook();
        in_hook = false;
        hooked = true;
    }
};

class SteppedExecutor {
public:
    explicit SteppedExecutor(SteppedContext* c) : c_(c) {}
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return c_->io; }
    static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    SteppedExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    SteppedExecutor require(boost::asio::execution::outstanding_work_t::tracked_t) const {
        c_->step();
        return *this;
    }
    SteppedExecutor require(boost::asio::execution::outstanding_work_t::untracked_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
        if (c_->in_hook) {
            std::forward<F>(f)();
            return;
        }
        c_->step();
        boost::asio::post(c_->io.get_executor(), std::forward<F>(f));
    }
    bool operator==(const SteppedExecutor& o) const noexcept { return c_ == o.c_; }
    bool operator!=(const SteppedExecutor& o) const noexcept { return c_ != o.c_; }

private:
    SteppedContext* c_;
};

// A pull at any step of the wait, also between taking the wait's place and starting its timer,
// ends that wait at once.
TEST(CheckTrigger, APullAtAnyStepOfTheWaitEndsIt) {
    for (int step = 1;; ++step) {
        SteppedContext ctx;
        CheckTrigger trigger;
        ctx.countdown = step;
        ctx.hook = [&] { trigger.pull(); };
        auto guard = boost::asio::make_work_guard(ctx.io);
        std::thread runner([&] { ctx.io.run(); });
        auto waited = boost::asio::co_spawn(async::Executor(SteppedExecutor(&ctx)), trigger.wait(1h), boost::asio::use_future);
        const bool ended = waited.wait_for(3s) == std::future_status::ready;
        ctx.countdown = 0;
        const bool hooked = ctx.hooked.load();
        if (!ended) {
            trigger.pull();  // past the last step, or lost
            (void)waited.wait_for(3s);
        }
        guard.reset();
        ctx.io.stop();
        runner.join();
        if (!hooked) break;  // the wait has no such step
        EXPECT_TRUE(ended) << "a pull at step " << step << " was lost";
        ASSERT_LT(step, 1000);
    }
}

}  // namespace
}  // namespace hv::updater
