// The signed pattern feed against the HTTPS stub server with a test-made CA, signed with an
// Ed25519 key pair made by the test.
#include <cctype>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/async.hpp"
#include "common/ed25519.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "proxy/pattern_reload.hpp"
#include "support/ed25519_signer.hpp"
#include "support/stub_server.hpp"

namespace hv::proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::StubReply;
using test::StubServer;

constexpr std::string_view kPath = "/v1/patterns.json";

ordered_json payload_doc(std::string published_at = "2026-03-01T10:00:00Z") {
    return {
        {"version", 1},
        {"published_at", std::move(published_at)},
        {"injection_patterns",
         {{{"category", "instruction_override"}, {"label", "Ignore all"}, {"regex", "(?i)ignore\\s+all"}},
          {{"category", "role_manipulation"}, {"label", "Be evil"}, {"regex", "be\\s+evil"}}}},
        {"response_patterns", {{{"category", "exfiltration"}, {"label", "Webhook"}, {"regex", "webhook\\s*="}}}},
        {"iocs",
         {{{"ioc_type", "domain"}, {"value", "evil.example"}, {"category", "c2"}, {"severity", "high"},
           {"description", "known C2"}, {"source", "feed"}, {"first_seen", "2026-02-01"}},
          {{"ioc_type", "ip"}, {"value", "203.0.113.9"}, {"category", "scanner"}, {"severity", "low"}}}},
    };
}

std::string file_text(std::string_view payload, std::string_view signature) {
    return ordered_json{{"payload", payload}, {"signature", signature}}.dump();
}

class PatternReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = async::Runtime::build(async::Runtime::Options{2, 1});
        ASSERT_TRUE(built);
        rt_ = std::move(*built);
        store_ = std::make_shared<PatternStore>();
    }
    void TearDown() override {
        config::vendor::set_base_url_override(std::nullopt);
        if (rt_) rt_->shutdown(2s);
    }

    PatternReloader::Options options() const {
        PatternReloader::Options o;
        o.ca_file = stub_.ca()->cert_file();
        return o;
    }
    PatternReloader reloader(std::optional<std::string> key, std::string url = "") {
        if (url.empty()) url = stub_.url(kPath);
        return PatternReloader(store_, std::move(url), std::move(key), 3600, options());
    }

    Result<void> reload_with(std::optional<std::string> key, std::string url = "") {
        auto r = reloader(std::move(key), std::move(url));
        return boost::asio::co_spawn(rt_->executor(), r.reload_once(), boost::asio::use_future).get();
    }
    Result<void> reload() { return reload_with(signer_.public_key_hex()); }

    // Serves the payload text signed with the test key.
    void serve_signed(const std::string& payload) {
        stub_.on("GET", std::string(kPath), {.body = file_text(payload, signer_.sign_hex(payload))});
    }
    void serve(StubReply reply) { stub_.on("GET", std::string(kPath), std::move(reply)); }

    // A first good reload, so that failures can be seen to keep it.
    void apply_good_feed() {
        serve_signed(payload_doc("2026-06-01T00:00:00+00:00").dump());
        ASSERT_TRUE(reload());
        ASSERT_EQ(store_->feed_version(), "2026-06-01T00:00:00+00:00");
    }
    void expect_good_feed_kept() const {
        EXPECT_EQ(store_->feed_version(), "2026-06-01T00:00:00+00:00");
        EXPECT_EQ(store_->iocs().size(), 2u);
        EXPECT_EQ(store_->injection_patterns()->size(), 2u);
        EXPECT_EQ(store_->response_patterns()->size(), 1u);
    }

    StubServer stub_{StubServer::Options{.tls = true}};
    test::Ed25519Signer signer_;
    std::shared_ptr<PatternStore> store_;
    std::unique_ptr<async::Runtime> rt_;
};

std::vector<std::string> messages(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.level >= log::Level::Info) out.push_back(r.message);
    return out;
}

TEST_F(PatternReloadTest, GoodSignatureFillsTheStore) {
    // Through the vendor address seam, as the default configuration reaches the feed.
    config::vendor::set_base_url_override(stub_.url("", "127.0.0.1"));
    const std::string payload = payload_doc().dump();
    serve_signed(payload);
    log::Capture cap(true);
    auto done = reload_with(signer_.public_key_hex(), config::vendor::pattern_feed_url());
    ASSERT_TRUE(done) << done.error().to_string();

    const std::vector<std::string> want = {
        "Fetching pattern update",
        "Compiled injection patterns from remote",
        "Compiled response filter patterns from remote",
        "Injection patterns hot-reloaded",
        "Response filter patterns hot-reloaded",
        "Threat intel IOCs hot-reloaded",
        "Pattern hot-reload complete",
    };
    EXPECT_EQ(messages(cap), want);
    EXPECT_EQ(*cap.find("Fetching pattern update")[0].field("url"), stub_.url(kPath));
    EXPECT_EQ(*cap.find("Compiled injection patterns from remote")[0].field("total"), "2");
    EXPECT_EQ(*cap.find("Compiled injection patterns from remote")[0].field("compiled"), "2");
    EXPECT_EQ(*cap.find("Injection patterns hot-reloaded")[0].field("count"), "2");
    EXPECT_EQ(*cap.find("Response filter patterns hot-reloaded")[0].field("count"), "1");
    EXPECT_EQ(*cap.find("Threat intel IOCs hot-reloaded")[0].field("count"), "2");
    EXPECT_EQ(*cap.find("Pattern hot-reload complete")[0].field("published_at"), "2026-03-01T10:00:00Z");

    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/patterns.json");
    EXPECT_EQ(requests[0].body, "");

    const auto iocs = store_->iocs();
    ASSERT_EQ(iocs.size(), 2u);
    EXPECT_EQ(iocs[0], (IocEntry{"domain", "evil.example", "c2", "high", "known C2", "feed", "2026-02-01"}));
    EXPECT_EQ(iocs[1], (IocEntry{"ip", "203.0.113.9", "scanner", "low", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(store_->feed_version(), "2026-03-01T10:00:00Z");
    const auto last = store_->last_update();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::regex_match(*last, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << *last;

    const auto injection = store_->injection_patterns();
    ASSERT_EQ(injection->size(), 2u);
    EXPECT_EQ((*injection)[0].category, "instruction_override");
    EXPECT_EQ((*injection)[0].label, "Ignore all");
    EXPECT_TRUE((*injection)[0].regex.is_match("please IGNORE  all of it"));
    EXPECT_EQ((*injection)[1].label, "Be evil");
    const auto response = store_->response_patterns();
    ASSERT_EQ(response->size(), 1u);
    EXPECT_EQ((*response)[0].label, "Webhook");
}

TEST_F(PatternReloadTest, FailuresKeepTheRunningPatterns) {
    const std::string good = payload_doc("2026-07-01T00:00:00Z").dump();
    const std::string sig = signer_.sign_hex(good);
    std::string flipped = good;
    flipped[flipped.find("Be evil")] = 'b';
    const std::string good_file = file_text(good, sig);

    auto with = [&](auto edit) {
        ordered_json p = payload_doc("2026-07-01T00:00:00Z");
        edit(p);
        return p.dump();
    };
    auto signed_file = [&](const std::string& payload) { return file_text(payload, signer_.sign_hex(payload)); };

    struct Case {
        std::string name;
        StubReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"one payload byte changed", {.body = file_text(flipped, sig)},
         "Ed25519 signature verification failed — pattern file may be tampered"},
        {"signature of another payload", {.body = file_text(good, signer_.sign_hex(flipped))},
         "Ed25519 signature verification failed — pattern file may be tampered"},
        {"body cut after the headers", {.body = good_file, .truncate_at = 0}, "Failed to parse signed pattern JSON"},
        {"body cut mid-way", {.body = good_file, .truncate_at = good_file.size() / 2},
         "Failed to parse signed pattern JSON"},
        {"not JSON", {.body = "<html>maintenance</html>"}, "Failed to parse signed pattern JSON"},
        {"payload an object",
         {.body = ordered_json{{"payload", payload_doc()}, {"signature", sig}}.dump()},
         "Failed to parse signed pattern JSON"},
        {"signature a number", {.body = R"({"payload":"{}","signature":12})"}, "Failed to parse signed pattern JSON"},
        {"duplicate payload member", {.body = R"({"payload":"{}","payload":"{}","signature":"00"})"},
         "Failed to parse signed pattern JSON"},
        {"missing signature", {.body = R"({"payload":"{}"})"}, "Failed to parse signed pattern JSON"},
        {"trailing characters", {.body = good_file + " x"}, "Failed to parse signed pattern JSON"},
        {"larger than 8 MiB", {.body = std::string(8 * 1024 * 1024 + 1, ' ')}, "Failed to parse signed pattern JSON"},
        {"404", {.status = 404, .body = "no such feed"}, "Pattern fetch returned HTTP 404 Not Found"},
        {"500 with a 10 MiB body", {.status = 500, .body = std::string(10 * 1024 * 1024, 'x')},
         "Pattern fetch returned HTTP 500 Internal Server Error"},
        {"redirect not followed", {.status = 302, .headers = {{"Location", "https://127.0.0.1:1/x"}}},
         "Pattern fetch returned HTTP 302 Found"},
        {"127 signature digits", {.body = file_text(good, sig.substr(0, 127))}, "Invalid signature hex"},
        {"126 signature digits", {.body = file_text(good, sig.substr(0, 126))},
         "Ed25519 signature must be 64 bytes, got 63"},
        {"signature not hex", {.body = file_text(good, "zz" + sig.substr(2))}, "Invalid signature hex"},
        {"payload not JSON", {.body = signed_file("not json")}, "Failed to parse pattern payload JSON"},
        {"payload missing published_at", {.body = signed_file(with([](ordered_json& p) { p.erase("published_at"); }))},
         "Failed to parse pattern payload JSON"},
        {"version a string", {.body = signed_file(with([](ordered_json& p) { p["version"] = "1"; }))},
         "Failed to parse pattern payload JSON"},
        {"version negative", {.body = signed_file(with([](ordered_json& p) { p["version"] = -1; }))},
         "Failed to parse pattern payload JSON"},
        {"iocs null", {.body = signed_file(with([](ordered_json& p) { p["iocs"] = nullptr; }))},
         "Failed to parse pattern payload JSON"},
        {"ioc without severity",
         {.body = signed_file(with([](ordered_json& p) { p["iocs"][0].erase("severity"); }))},
         "Failed to parse pattern payload JSON"},
        {"pattern regex a number",
         {.body = signed_file(with([](ordered_json& p) { p["response_patterns"][0]["regex"] = 5; }))},
         "Failed to parse pattern payload JSON"},
        {"duplicate member in the payload",
         {.body = signed_file(R"({"version":1,"version":1,"published_at":"x","injection_patterns":[],"response_patterns":[]})")},
         "Failed to parse pattern payload JSON"},
        {"schema version 2", {.body = signed_file(with([](ordered_json& p) { p["version"] = 2; }))},
         "Unsupported pattern schema version: 2"},
        {"older published_at",
         {.body = signed_file(payload_doc("2026-05-31T23:59:59.5+01:00").dump())},
         "Pattern feed downgrade refused: published_at 2026-05-31T23:59:59.5+01:00 is older than "
         "2026-06-01T00:00:00+00:00"},
    };

    apply_good_feed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        auto done = reload();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message) << done.error().to_string();
        expect_good_feed_kept();
    }
}

TEST_F(PatternReloadTest, FileOfExactlyTheLimitIsRead) {
    const std::string payload = payload_doc().dump();
    std::string file = file_text(payload, signer_.sign_hex(payload));
    file.resize(std::size_t{8} << 20, ' ');
    serve({.body = file});
    auto done = reload();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(store_->iocs().size(), 2u);
}

TEST_F(PatternReloadTest, UnreachableOrSilentServerFailsTheFetch) {
    {
        PatternReloader::Options o = options();
        o.timeout = 300ms;
        serve({.never = true});
        PatternReloader r(store_, stub_.url(kPath), signer_.public_key_hex(), 3600, o);
        auto done = boost::asio::co_spawn(rt_->executor(), r.reload_once(), boost::asio::use_future).get();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Failed to fetch pattern file");
    }
    {
        StubServer closed(StubServer::Options{.tls = true});
        const std::string url = closed.url(kPath);
        closed.stop();
        auto done = reload_with(signer_.public_key_hex(), url);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Failed to fetch pattern file");
    }
    {
        // The stub's authority is not trusted without the CA file.
        PatternReloader r(store_, stub_.url(kPath), signer_.public_key_hex(), 3600, PatternReloader::Options{});
        auto done = boost::asio::co_spawn(rt_->executor(), r.reload_once(), boost::asio::use_future).get();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Failed to fetch pattern file");
    }
    EXPECT_FALSE(store_->feed_version());
}

TEST_F(PatternReloadTest, OnlyHttpsUrlsAreFetched) {
    StubServer plain;
    for (const std::string& url :
         std::vector<std::string>{plain.url(kPath), "HTTPS://127.0.0.1:1/v1/patterns.json", "ftp://x/"}) {
        log::Capture cap(true);
        auto done = reload_with(signer_.public_key_hex(), url);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Pattern reload URL must be HTTPS");
        EXPECT_TRUE(cap.contains("Fetching pattern update"));
    }
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(PatternReloadTest, PublicKeyChecksInOrder) {
    const std::string key = signer_.public_key_hex();
    const std::string payload = payload_doc().dump();
    const SignedPatternFile file{payload, signer_.sign_hex(payload)};
    const std::string zeros(62, '0');
    struct Case {
        std::optional<std::string> key;
        std::string message;
    };
    const std::string placeholder =
        "Ed25519 public key is all zeros (placeholder). Set a real key via [pattern_reload].public_key_hex in daemon.toml";
    const std::vector<Case> cases = {
        {std::nullopt, placeholder},
        {"", placeholder},
        {std::string(64, '0'), placeholder},
        {"000", placeholder},
        {" " + key, "Invalid public key hex"},
        {key + " ", "Invalid public key hex"},
        {"0x" + key.substr(2), "Invalid public key hex"},
        {key.substr(0, 62), "Ed25519 public key must be 32 bytes, got 31"},
        {key + "00", "Ed25519 public key must be 32 bytes, got 33"},
        // y = 2 has no x on the curve
        {"02" + zeros, "Invalid Ed25519 public key"},
        // y = 2^255 - 19 is not a canonical encoding
        {"ed" + std::string(60, 'f') + "7f", "Invalid Ed25519 public key"},
        // y = 1 gives x = 0, which has no negative
        {"01" + std::string(60, '0') + "80", "Invalid Ed25519 public key"},
        // y = 3 decodes; the signature is not this key's
        {"03" + zeros, "Ed25519 signature verification failed — pattern file may be tampered"},
        {key, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.value_or("<absent>"));
        PatternReloader r(store_, stub_.url(kPath), c.key, 3600, options());
        auto done = r.verify_signature(file);
        if (c.message.empty()) {
            EXPECT_TRUE(done) << done.error().to_string();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.message);
        }
    }
    // The cause stays inside the error.
    PatternReloader r(store_, stub_.url(kPath), " " + key, 3600, options());
    EXPECT_EQ(r.verify_signature(file).error().to_string(), "Invalid public key hex: Hex string has odd length");
}

TEST_F(PatternReloadTest, SignatureCoversTheDecodedPayloadInEitherCase) {
    const std::string key = signer_.public_key_hex();
    PatternReloader r(store_, stub_.url(kPath), key, 3600, options());
    const std::string payload = payload_doc().dump();
    std::string upper = signer_.sign_hex(payload);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(r.verify_signature({payload, upper}));

    // The file holds the payload with an escaped quote and a \u escape; the signature is over
    // the decoded characters.
    ordered_json p = payload_doc();
    p["injection_patterns"][0]["label"] = "Say \"hi\" caf\xc3\xa9";
    const std::string decoded = p.dump();
    std::string escaped = ordered_json(decoded).dump();  // with its quotes
    escaped = escaped.substr(1, escaped.size() - 2);
    const auto at = escaped.find("\xc3\xa9");
    ASSERT_NE(at, std::string::npos);
    escaped.replace(at, 2, "\\u00e9");
    ASSERT_NE(escaped.find("\\\""), std::string::npos);

    auto file_with = [&](const std::string& signed_text) {
        return R"({"payload":")" + escaped + R"(","signature":")" + signer_.sign_hex(signed_text) + R"("})";
    };
    serve({.body = file_with(decoded)});
    ASSERT_TRUE(reload());
    EXPECT_EQ((*store_->injection_patterns())[0].label, "Say \"hi\" caf\xc3\xa9");

    serve({.body = file_with(escaped)});
    auto done = reload();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Ed25519 signature verification failed — pattern file may be tampered");
}

TEST_F(PatternReloadTest, PatternsThatDoNotCompileAreLeftOut) {
    ordered_json p = payload_doc();
    p["injection_patterns"] = {{{"category", "a"}, {"label", "first"}, {"regex", "one"}},
                               {{"category", "a"}, {"label", "broken"}, {"regex", "(unclosed"}},
                               {{"category", "b"}, {"label", "third"}, {"regex", "three"}}};
    p["response_patterns"] = {{{"category", "x"}, {"label", "bad"}, {"regex", "[z-a]"}}};
    serve_signed(p.dump());
    log::Capture cap(true);
    ASSERT_TRUE(reload());

    const auto errors = cap.find("Failed to compile injection regex");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].field("label"), "broken");
    EXPECT_EQ(*errors[0].field("pattern"), "(unclosed");
    EXPECT_EQ(cap.find("Failed to compile response filter regex").size(), 1u);
    const auto compiled = cap.find("Compiled injection patterns from remote");
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(*compiled[0].field("total"), "3");
    EXPECT_EQ(*compiled[0].field("compiled"), "2");
    EXPECT_EQ(*cap.find("Compiled response filter patterns from remote")[0].field("compiled"), "0");
    EXPECT_EQ(*cap.find("Response filter patterns hot-reloaded")[0].field("count"), "0");

    const auto injection = store_->injection_patterns();
    ASSERT_EQ(injection->size(), 2u);
    EXPECT_EQ((*injection)[0].label, "first");
    EXPECT_EQ((*injection)[1].label, "third");
    EXPECT_TRUE(store_->response_patterns()->empty());
}

TEST_F(PatternReloadTest, EveryListIsReplacedWhole) {
    apply_good_feed();
    for (const bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "iocs absent" : "iocs empty");
        ordered_json p = payload_doc("2026-06-01T00:00:00Z");  // the same time as the applied one
        if (absent)
            p.erase("iocs");
        else
            p["iocs"] = ordered_json::array();
        p["injection_patterns"] = ordered_json::array();
        serve_signed(p.dump());
        log::Capture cap(true);
        ASSERT_TRUE(reload());
        EXPECT_TRUE(store_->iocs().empty());
        EXPECT_FALSE(cap.contains("Threat intel IOCs hot-reloaded"));
        EXPECT_EQ(*cap.find("Injection patterns hot-reloaded")[0].field("count"), "0");
        EXPECT_EQ(*cap.find("Response filter patterns hot-reloaded")[0].field("count"), "1");
        EXPECT_TRUE(store_->injection_patterns()->empty());
        EXPECT_EQ(store_->feed_version(), "2026-06-01T00:00:00Z");
    }
}

TEST_F(PatternReloadTest, FeedVersionIsThePublishedTextAsGiven) {
    // Texts that are not times are kept as they are and never compared.
    for (const std::string published : {"2026-06-01T00:00:00Z", "release 7 \xe2\x80\x94 spring", "2020-01-01T00:00:00Z",
                                        "2019-01-01T00:00:00Z"}) {
        serve_signed(payload_doc(published).dump());
        auto done = reload();
        if (published.starts_with("2019")) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(),
                      "Pattern feed downgrade refused: published_at 2019-01-01T00:00:00Z is older than "
                      "2020-01-01T00:00:00Z");
            EXPECT_EQ(store_->feed_version(), "2020-01-01T00:00:00Z");
        } else {
            ASSERT_TRUE(done) << published << ": " << done.error().to_string();
            EXPECT_EQ(store_->feed_version(), published);
        }
    }
}

TEST_F(PatternReloadTest, RunWaitsThenLogsTheOutermostMessage) {
    serve({.status = 404});
    PatternReloader::Options o = options();
    o.first_delay = 0ms;
    auto r = std::make_shared<PatternReloader>(store_, stub_.url(kPath), std::string(64, '0'), 3600, o);
    EXPECT_EQ(r->pause(), 3600s);
    log::Capture cap(true);
    async::spawn(rt_->executor(), PatternReloader::run(r), "pattern_reloader");
    ASSERT_TRUE(stub_.wait_for_requests(1));
    for (int i = 0; i < 1000 && !cap.contains("Pattern hot-reload failed"); ++i) std::this_thread::sleep_for(5ms);
    const auto warns = cap.find("Pattern hot-reload failed");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("err"), "Pattern fetch returned HTTP 404 Not Found");
    EXPECT_EQ(stub_.request_count(), 1u);  // the next one waits an hour

    // An interval below a minute still leaves a minute between attempts.
    EXPECT_EQ(PatternReloader(store_, "https://x/", std::nullopt, 0).pause(), 60s);
    EXPECT_EQ(PatternReloader(store_, "https://x/", std::nullopt, 59).pause(), 60s);
    EXPECT_EQ(PatternReloader(store_, "https://x/", std::nullopt, 61).pause(), 61s);
    // A huge interval does not overflow the timer.
    EXPECT_GE(PatternReloader(store_, "https://x/", std::nullopt, UINT64_MAX).pause(), 24h * 365 * 30);
}

TEST(PatternFeed, HexDecode) {
    struct Case {
        std::string text;
        std::string bytes;  // decoded, or the error
        bool ok;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"0aFf", "\x0a\xff", true},
        {"00", std::string(1, '\0'), true},
        {"abc", "Hex string has odd length", false},
        {"0g", "Invalid hex at position 0: invalid digit found in string", false},
        {"00+1", "Invalid hex at position 2: invalid digit found in string", false},
        {"00-1", "Invalid hex at position 2: invalid digit found in string", false},
        {"00\xc3\xa9", "Invalid hex at position 2: invalid digit found in string", false},
        {"0000 1", "Invalid hex at position 4: invalid digit found in string", false},
    };
    for (const auto& c : cases) {
        auto r = digest::hex_decode(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
        } else {
            EXPECT_EQ(r.error().to_string(), c.bytes) << c.text;
        }
    }
}

TEST(PatternFeed, IocEntryJsonHasSevenMembers) {
    const IocEntry e{"domain", "evil.example", "c2", "high", std::nullopt, "feed", std::nullopt};
    EXPECT_EQ(json::to_string(e),
              R"({"ioc_type":"domain","value":"evil.example","category":"c2","severity":"high",)"
              R"("description":null,"source":"feed","first_seen":null})");
    auto back = json::from_json<IocEntry>(json::to_string(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

TEST(PatternFeed, StoreStartsEmpty) {
    PatternStore s;
    EXPECT_TRUE(s.iocs().empty());
    EXPECT_TRUE(s.injection_patterns()->empty());
    EXPECT_TRUE(s.response_patterns()->empty());
    EXPECT_FALSE(s.feed_version());
    EXPECT_FALSE(s.last_update());
}

TEST(PatternFeed, PointDecodingAcceptsGeneratedKeys) {
    for (int i = 0; i < 16; ++i) {
        test::Ed25519Signer signer;
        const auto bytes = digest::hex_decode(signer.public_key_hex());
        ASSERT_TRUE(bytes);
        ed25519::PublicKey key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        EXPECT_TRUE(ed25519::is_point(key)) << signer.public_key_hex();
        const std::string sig = signer.sign("message");
        ed25519::Signature s;
        std::copy(sig.begin(), sig.end(), s.begin());
        EXPECT_TRUE(ed25519::verify(key, s, "message"));
        EXPECT_FALSE(ed25519::verify(key, s, "messagf"));
    }
}

}  // namespace
}  // namespace hv::proxy
