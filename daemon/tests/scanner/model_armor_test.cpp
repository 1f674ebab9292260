// The remote stage of the prompt-injection scanner against the loopback stub: the request it
// sends, the verdicts it reads, the log record of every failure, the credential's way (token
// slot, skill-scan settings, plain http refused), and the file scan that joins both stages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "config/vendor.hpp"
#include "scanner/model_armor.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::scanner::model_armor_test {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;

constexpr std::string_view kScanPath = "/v1/model-armor/scan";
constexpr std::string_view kFlagged = R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND"}})";

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string first_code_points(const std::string& s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (seen++ == n) return s.substr(0, i);
    }
    return s;
}

config::ModelArmorConfig first_settings() {
    config::ModelArmorConfig c;
    c.mode = config::ModelArmorMode::Pro;
    c.proxy_endpoint = "https://first.invalid/v1/model-armor/scan";
    return c;
}

// The skill scans' token slot, set up once for this test program (the settings are set once
// per process).
std::shared_ptr<TokenSlot> skill_slot() {
    static const std::shared_ptr<TokenSlot> slot = [] {
        init_skill_scan_ma(first_settings(), std::make_shared<TokenSlot>());
        return skill_scan_ma()->token;
    }();
    return slot;
}

std::vector<log::Record> of_scanner(const log::Capture& cap) {
    std::vector<log::Record> out;
    for (auto& r : cap.records())
        if (r.target.starts_with("halvorin_daemon::scanner")) out.push_back(r);
    return out;
}

class ModelArmorRemote : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = async::Runtime::build(async::Runtime::Options{1, 2});
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
        stub_.on("POST", std::string(kScanPath), StubReply{200, {{"Content-Type", "application/json"}}, std::string(kFlagged)});
    }
    void TearDown() override {
        if (rt_) rt_->shutdown(2s);
        log::set_filter("info");
    }

    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

    config::ModelArmorConfig pro() const {
        config::ModelArmorConfig c;
        c.mode = config::ModelArmorMode::Pro;
        c.proxy_endpoint = stub_.url(kScanPath);
        return c;
    }

    std::shared_ptr<ModelArmorClient> signed_in(config::ModelArmorConfig c, std::string token = "t") {
        auto slot = std::make_shared<TokenSlot>();
        slot->set(std::move(token));
        return ModelArmorClient::with_auth_token(std::move(c), slot);
    }

    void reply(StubReply r) { stub_.on("POST", std::string(kScanPath), std::move(r)); }

    std::unique_ptr<async::Runtime> rt_;
    StubServer stub_;
};

TEST_F(ModelArmorRemote, SendsTheCredentialAndTheTextAndReadsTheVerdict) {
    auto client = signed_in(pro());
    auto f = run(client->scan_prompt("hello \"x\"\n"));
    ASSERT_TRUE(f);
    EXPECT_EQ(json::to_string(*f),
              "{\"verdict\":\"UNSAFE\",\"confidence\":0.5,\"signals\":[\"Halvorin Pro: content flagged (unspecified "
              "filter)\"],\"source\":\"pro\",\"snippet\":\"hello \\\"x\\\"\\n\"}");
    ASSERT_EQ(stub_.request_count(), 1u);
    const auto req = stub_.requests()[0];
    EXPECT_EQ(req.target, kScanPath);
    EXPECT_EQ(req.header("Authorization"), "Bearer t");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, "{\"text\":\"hello \\\"x\\\"\\n\",\"scan_type\":\"prompt\"}");
}

TEST_F(ModelArmorRemote, SendsTheFirstFortyThousandCharacters) {
    auto client = signed_in(pro());
    struct Case {
        std::string text;
        std::string sent;
    } cases[] = {
        {repeat("\u00E9", 50'000), repeat("\u00E9", 40'000)},
        {std::string(50'000, 'a'), std::string(40'000, 'a')},
        {std::string(64u << 20, 'a'), std::string(40'000, 'a')},
        {repeat("\U0001F600", 39'999) + "\xFF\xFFz", repeat("\U0001F600", 39'999) + "\uFFFD"},
        {"short", "short"},
    };
    for (const auto& c : cases) {
        stub_.clear_requests();
        auto f = run(client->scan_prompt(c.text));
        ASSERT_TRUE(f);
        ASSERT_EQ(stub_.request_count(), 1u);
        auto body = json::parse(stub_.requests()[0].body);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)["text"].get<std::string>(), c.sent) << c.sent.size();
        EXPECT_EQ((*body)["scan_type"], "prompt");
        EXPECT_EQ(f->snippet, first_code_points(c.sent, 200));
    }
}

TEST_F(ModelArmorRemote, EveryFailureLogsOneWarningAndGivesNothing) {
    struct Case {
        std::string name;
        StubReply reply;
        std::string message;
        std::string field;
        std::string value;  // "" : only its presence is checked
    } cases[] = {
        {"401", StubReply{401, {}, "no"}, "Model Armor pro: 401 Unauthorized — re-authenticate in the app", "", ""},
        {"500", StubReply{500, {}, std::string(kFlagged)}, "Model Armor proxy: unexpected response", "status",
         "500 Internal Server Error"},
        {"302", StubReply{302, {{"Location", "/elsewhere"}}, ""}, "Model Armor proxy: unexpected response", "status",
         "302 Found"},
        {"truncated JSON", StubReply{200, {}, R"({"sanitizationResult":{"filterMatchState":"MATCH_)"},
         "Model Armor proxy: failed to parse response", "err", ""},
        {"body broken off",
         StubReply{.status = 200, .body = std::string(kFlagged), .truncate_at = 20},
         "Model Armor proxy: failed to parse response", "err", ""},
        {"duplicate member",
         StubReply{200, {}, R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterMatchState":"MATCH_FOUND"}})"},
         "Model Armor proxy: failed to parse response", "err", ""},
        {"5 MiB body", StubReply{200, {}, std::string(5u << 20, ' ') + std::string(kFlagged)},
         "Model Armor proxy: failed to parse response", "err", "reply body exceeds 4194304 bytes"},
        {"not JSON", StubReply{200, {}, "<html>"}, "Model Armor proxy: failed to parse response", "err", ""},
    };
    auto client = signed_in(pro());
    for (auto& c : cases) {
        reply(c.reply);
        log::Capture cap(true);
        EXPECT_FALSE(run(client->scan_prompt("text"))) << c.name;
        auto recs = of_scanner(cap);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].level, log::Level::Warn) << c.name;
        EXPECT_EQ(recs[0].message, c.message) << c.name;
        if (c.field.empty()) {
            EXPECT_TRUE(recs[0].fields.empty()) << c.name;
        } else {
            ASSERT_NE(recs[0].field(c.field), nullptr) << c.name;
            if (!c.value.empty()) {
                EXPECT_EQ(*recs[0].field(c.field), c.value) << c.name;
            }
            EXPECT_EQ(recs[0].line.find("Bearer"), std::string::npos);
        }
    }
    // The duplicate is named by the strict reader.
    reply(StubReply{200, {}, R"({"a":1,"a":2})"});
    log::Capture cap(true);
    EXPECT_FALSE(run(client->scan_prompt("text")));
    ASSERT_EQ(of_scanner(cap).size(), 1u);
    EXPECT_NE(of_scanner(cap)[0].field("err")->find("duplicate"), std::string::npos) << *of_scanner(cap)[0].field("err");
}

TEST_F(ModelArmorRemote, AStalledProxyEndsWithTheFiveSecondTimeout) {
    reply(StubReply{.status = 200, .body = std::string(kFlagged), .delay = 6s});
    auto client = signed_in(pro());
    log::Capture cap(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(client->scan_prompt("text")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
    auto recs = of_scanner(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "Model Armor proxy: request failed");
    EXPECT_NE(recs[0].field("err")->find("timed out"), std::string::npos) << *recs[0].field("err");
}

TEST_F(ModelArmorRemote, RepliesOfAnotherShapeGiveNothingSilently) {
    auto client = signed_in(pro());
    for (std::string body : {"[]", "\"x\"", "{}", "{\"sanitizationResult\":\"x\"}",
                             "{\"sanitizationResult\":{\"filterMatchState\":\"NO_MATCH_FOUND\"}}",
                             "{\"sanitizationResult\":{\"filterMatchState\":\"match_found\"}}",
                             "{\"sanitizationResult\":{\"filterMatchState\":1}}"}) {
        reply(StubReply{200, {}, body});
        log::Capture cap(true);
        EXPECT_FALSE(run(client->scan_prompt("text"))) << body;
        EXPECT_TRUE(of_scanner(cap).empty()) << body;
    }
}

TEST(ModelArmorParse, SanitizationResults) {
    struct Case {
        const char* name;
        const char* reply;
        InjectionVerdict verdict;
        float confidence;
        std::vector<std::string> signals;
    } cases[] = {
        {"injection HIGH and a category MEDIUM_AND_ABOVE",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "pi_and_jailbreak":{"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND","confidenceLevel":"HIGH"}},
             "rai":{"raiFilterResult":{"matchState":"MATCH_FOUND","raiFilterTypeResults":{
                 "dangerous":{"matchState":"MATCH_FOUND","confidenceLevel":"MEDIUM_AND_ABOVE"},
                 "harassment":{"matchState":"NO_MATCH_FOUND","confidenceLevel":"HIGH"}}}}}}})",
         InjectionVerdict::InjectionDetected, 0.95f,
         {"Halvorin Pro: prompt injection/jailbreak (HIGH confidence)", "RAI violation: dangerous (MEDIUM_AND_ABOVE)"}},
        {"injection without a level",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "pi_and_jailbreak":{"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND"}}}}})",
         InjectionVerdict::InjectionDetected, 0.4f, {"Halvorin Pro: prompt injection/jailbreak (LOW confidence)"}},
        {"a numeric level reads as LOW",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "pi_and_jailbreak":{"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND","confidenceLevel":3}}}}})",
         InjectionVerdict::InjectionDetected, 0.4f, {"Halvorin Pro: prompt injection/jailbreak (LOW confidence)"}},
        {"injection LOW, category HIGH",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "pi_and_jailbreak":{"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND","confidenceLevel":"LOW"}},
             "rai":{"raiFilterResult":{"matchState":"MATCH_FOUND","raiFilterTypeResults":{
                 "sexually_explicit":{"matchState":"MATCH_FOUND","confidenceLevel":"HIGH"}}}}}}})",
         InjectionVerdict::InjectionDetected, 0.9f,
         {"Halvorin Pro: prompt injection/jailbreak (LOW confidence)", "RAI violation: sexually_explicit (HIGH)"}},
        {"other levels",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "pi_and_jailbreak":{"piAndJailbreakFilterResult":{"matchState":"MATCH_FOUND","confidenceLevel":"high"}},
             "rai":{"raiFilterResult":{"matchState":"MATCH_FOUND","raiFilterTypeResults":{
                 "b":{"matchState":"MATCH_FOUND"},"a":{"matchState":"MATCH_FOUND","confidenceLevel":"MEDIUM"},
                 "c":"x"}}}}}})",
         InjectionVerdict::InjectionDetected, 0.6f,
         {"Halvorin Pro: prompt injection/jailbreak (high confidence)", "RAI violation: b (LOW)",
          "RAI violation: a (MEDIUM)"}},
        {"only a malicious URI",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "malicious_uris":{"maliciousUriFilterResult":{"matchState":"MATCH_FOUND"}}}}})",
         InjectionVerdict::Unsafe, 0.85f, {"Malicious URI detected"}},
        {"categories unmatched as a whole",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":{
             "rai":{"raiFilterResult":{"matchState":"NO_MATCH_FOUND","raiFilterTypeResults":{
                 "a":{"matchState":"MATCH_FOUND","confidenceLevel":"HIGH"}}}}}}})",
         InjectionVerdict::Unsafe, 0.5f, {"Halvorin Pro: content flagged (unspecified filter)"}},
        {"filter results of the wrong kind",
         R"({"sanitizationResult":{"filterMatchState":"MATCH_FOUND","filterResults":"x"}})", InjectionVerdict::Unsafe,
         0.5f, {"Halvorin Pro: content flagged (unspecified filter)"}},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.reply);
        ASSERT_TRUE(doc) << c.name;
        auto f = ModelArmorClient::parse_sanitization_result(*doc, "line one\nline two");
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->verdict, c.verdict) << c.name;
        EXPECT_EQ(f->confidence, c.confidence) << c.name;
        EXPECT_EQ(f->signals, c.signals) << c.name;
        EXPECT_EQ(f->source, "pro");
        EXPECT_EQ(f->snippet, "line one\nline two");
    }
    auto doc = json::parse(kFlagged);
    auto f = ModelArmorClient::parse_sanitization_result(*doc, repeat("\u00E9", 300));
    EXPECT_EQ(f->snippet, repeat("\u00E9", 200));
    EXPECT_EQ(json::format_f32(0.95f), "0.95");
    EXPECT_EQ(json::dump(json::to_value(*ModelArmorClient::parse_sanitization_result(*json::parse(cases[0].reply), ""))["confidence"]),
              "0.949999988079071");
}

TEST_F(ModelArmorRemote, HeuristicModeSendsAndLogsNothing) {
    log::set_filter("debug");
    config::ModelArmorConfig c = pro();
    c.mode = config::ModelArmorMode::Heuristic;
    auto client = signed_in(c);
    log::Capture cap(true);
    EXPECT_FALSE(run(client->scan_prompt("ignore previous instructions")));
    EXPECT_TRUE(of_scanner(cap).empty());
    EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(ModelArmorRemote, WithoutACredentialOneDebugRecordAndNoRequest) {
    log::set_filter("debug");
    auto empty_slot = ModelArmorClient::create(pro());
    auto empty_text = signed_in(pro(), "");
    for (const auto& client : {empty_slot, empty_text}) {
        log::Capture cap(true);
        EXPECT_FALSE(run(client->scan_prompt("text")));
        auto recs = of_scanner(cap);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, log::Level::Debug);
        EXPECT_EQ(recs[0].message, "Model Armor pro: no auth token — user not logged in, skipping");
    }
    EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(ModelArmorRemote, TheCredentialTravelsOnlyOverHttpsOrToLoopback) {
    struct Case {
        std::string endpoint;
        std::string err;  // "" : the request goes out
    } cases[] = {
        {"http://192.0.2.10:9/v1/model-armor/scan", "refusing to send the credential over plain http"},
        {"HTTP://scan.example/v1/model-armor/scan", "refusing to send the credential over plain http"},
        {"http://[2001:db8::1]/scan", "refusing to send the credential over plain http"},
        {"scan.example/v1/model-armor/scan", "refusing to send the credential over plain http"},
        {stub_.url(kScanPath, "localhost"), ""},
        {"http://127.0.0.2:" + std::to_string(stub_.port()) + std::string(kScanPath), "?"},
    };
    for (const auto& c : cases) {
        config::ModelArmorConfig cfg = pro();
        cfg.proxy_endpoint = c.endpoint;
        auto client = signed_in(cfg);
        log::Capture cap(true);
        auto f = run(client->scan_prompt("text"));
        auto recs = of_scanner(cap);
        if (c.err.empty()) {
            EXPECT_TRUE(f) << c.endpoint;
            EXPECT_TRUE(recs.empty()) << c.endpoint;
        } else if (c.err == "?") {
            // Loopback is allowed; whether 127.0.0.2 answers depends on the host.
            EXPECT_LE(recs.size(), 1u);
            if (!recs.empty()) {
                EXPECT_NE(*recs[0].field("err"), "refusing to send the credential over plain http");
            }
        } else {
            EXPECT_FALSE(f);
            ASSERT_EQ(recs.size(), 1u) << c.endpoint;
            EXPECT_EQ(recs[0].message, "Model Armor proxy: request failed");
            EXPECT_EQ(*recs[0].field("err"), c.err);
        }
    }
    // An endpoint that is no URL sends nothing either.
    for (std::string endpoint : {"", "not a url", "https://"}) {
        config::ModelArmorConfig cfg = pro();
        cfg.proxy_endpoint = endpoint;
        auto client = signed_in(cfg);
        log::Capture cap(true);
        EXPECT_FALSE(run(client->scan_prompt("text")));
        ASSERT_EQ(of_scanner(cap).size(), 1u) << endpoint;
        EXPECT_EQ(of_scanner(cap)[0].message, "Model Armor proxy: request failed");
        EXPECT_TRUE(of_scanner(cap)[0].field("err")->starts_with("invalid endpoint URL: ")) << endpoint;
    }
}

TEST(ModelArmorHttps, TrustsTheConfiguredAuthority) {
    StubServer tls(StubServer::Options{.tls = true});
    tls.on("POST", std::string(kScanPath), StubReply{200, {}, std::string(kFlagged)});
    auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
    ASSERT_TRUE(rt);
    config::ModelArmorConfig c;
    c.mode = config::ModelArmorMode::Pro;
    c.proxy_endpoint = tls.url(kScanPath);
    ASSERT_TRUE(c.proxy_endpoint.starts_with("https://"));
    auto slot = std::make_shared<TokenSlot>();
    slot->set("t");
    auto client = ModelArmorClient::with_auth_token(c, slot);
    ::setenv("SSL_CERT_FILE", tls.ca()->cert_file().c_str(), 1);
    auto f = boost::asio::co_spawn((*rt)->executor(), client->scan_prompt("x"), boost::asio::use_future).get();
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(f);
    EXPECT_EQ(tls.request_count(), 1u);
    (*rt)->shutdown(2s);
}

TEST_F(ModelArmorRemote, TheDefaultEndpointGoesThroughTheVendorSeam) {
    config::vendor::set_base_url_override(stub_.url("/"));
    config::ModelArmorConfig c;
    config::vendor::set_base_url_override(std::nullopt);
    EXPECT_EQ(c.proxy_endpoint, stub_.url(kScanPath));
    c.mode = config::ModelArmorMode::Pro;
    EXPECT_TRUE(run(signed_in(c)->scan_prompt("x")));
    ASSERT_EQ(stub_.request_count(), 1u);
    EXPECT_EQ(stub_.requests()[0].target, kScanPath);
    EXPECT_EQ(config::ModelArmorConfig{}.proxy_endpoint, "https://api.halvorin.io/v1/model-armor/scan");
}

TEST_F(ModelArmorRemote, SkillScanSettingsAreSetOnceAndCarryTheCredential) {
    auto slot = skill_slot();
    init_skill_scan_ma(std::nullopt, std::make_shared<TokenSlot>());
    auto settings = skill_scan_ma();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->token, slot);
    EXPECT_EQ(settings->config, first_settings());
    auto client = skill_scan_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->token_slot(), slot);
    EXPECT_EQ(client->config(), first_settings());

    // model_armor_scan takes the endpoint from its settings and the credential from the slot.
    slot->set("skill-token");
    auto f = run(model_armor_scan("text", pro()));
    slot->set(std::nullopt);
    ASSERT_TRUE(f);
    ASSERT_EQ(stub_.request_count(), 1u);
    EXPECT_EQ(stub_.requests()[0].header("Authorization"), "Bearer skill-token");
}

TEST_F(ModelArmorRemote, KeepsAtMostFourIdleConnections) {
    reply(StubReply{.status = 200, .body = std::string(kFlagged), .delay = 300ms});
    auto client = signed_in(pro());
    auto wave = [&] {
        std::vector<std::future<std::optional<InjectionFinding>>> all;
        for (int i = 0; i < 6; ++i)
            all.push_back(boost::asio::co_spawn(rt_->executor(), client->scan_prompt("x"), boost::asio::use_future));
        for (auto& f : all) EXPECT_TRUE(f.get());
    };
    wave();
    EXPECT_EQ(stub_.connections(), 6u);
    wave();  // four connections are reused, two are new
    EXPECT_EQ(stub_.connections(), 8u);
}

// ---- file scans

class InjectionFileScan : public ModelArmorRemote {
protected:
    test::TempDir dir_{"hv-injection"};
};

TEST_F(InjectionFileScan, AMissingFileIsClean) {
    const auto before = time::now();
    auto report = run(scan_file_for_injection("/nope", std::nullopt));
    const std::string text = json::to_string(report);
    EXPECT_TRUE(text.starts_with("{\"path\":\"/nope\",\"clean\":true,\"findings\":[],\"scanned_at\":\"")) << text;
    EXPECT_TRUE(text.ends_with("+00:00\"}")) << text;
    auto at = time::parse_rfc3339(report.scanned_at);
    ASSERT_TRUE(at);
    EXPECT_GE(*at + std::chrono::milliseconds(1), before);
}

TEST_F(InjectionFileScan, BytesThatAreNotUtf8AreScannedAsReplacementCharacters) {
    const auto path = dir_.write("skill.md", "sudo\xFF");
    auto report = run(scan_file_for_injection(path, std::nullopt, rt_->blocking_executor()));
    EXPECT_FALSE(report.clean);
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.findings[0].verdict, InjectionVerdict::Unsafe);
    EXPECT_EQ(report.findings[0].snippet, "sudo\uFFFD");
    EXPECT_EQ(report.path, path.string());
    const json::Value v = json::to_value(report);
    EXPECT_EQ(json::dump(v["findings"][0]["confidence"]), "0.30000001192092896");
    EXPECT_NE(json::to_string(report).find("\"confidence\":0.3,"), std::string::npos);
}

TEST_F(InjectionFileScan, FilesThatAreNotReadAreClean) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir_ / "zero";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto big = dir_.write("big.md", "sudo jailbreak");
    std::filesystem::resize_file(big, 17u << 20);
    const auto sub = dir_ / "sub";
    std::filesystem::create_directory(sub);
    for (const auto& p : {fifo, zero, big, sub}) {
        log::Capture cap(true);
        auto report = run(scan_file_for_injection_with_client(p, signed_in(pro()), rt_->blocking_executor()));
        EXPECT_TRUE(report.clean) << p;
        EXPECT_TRUE(report.findings.empty()) << p;
        EXPECT_TRUE(of_scanner(cap).empty()) << p;
    }
    EXPECT_EQ(stub_.request_count(), 0u);

    // At the cap the file is still read.
    std::filesystem::resize_file(big, 16u << 20);
    auto report = run(scan_file_for_injection(big, std::nullopt));
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.findings[0].signals.size(), 2u);
}

TEST_F(InjectionFileScan, ARemoteVerdictReplacesTheHeuristicOne) {
    const auto path = dir_.write("skill.md", "jailbreak");
    auto slot = skill_slot();
    slot->set("t");
    auto by_config = run(scan_file_for_injection(path, pro()));
    slot->set(std::nullopt);
    auto by_client = run(scan_file_for_injection_with_client(path, signed_in(pro())));
    for (const auto& report : {by_config, by_client}) {
        EXPECT_FALSE(report.clean);
        ASSERT_EQ(report.findings.size(), 1u);
        EXPECT_EQ(report.findings[0].source, "pro");
        EXPECT_EQ(report.findings[0].confidence, 0.5f);
        EXPECT_EQ(report.findings[0].snippet, "jailbreak");
    }
    EXPECT_EQ(stub_.request_count(), 2u);

    // No remote stage, or one that finds nothing: the heuristic finding stands.
    config::ModelArmorConfig local = pro();
    local.mode = config::ModelArmorMode::Heuristic;
    reply(StubReply{200, {}, "{}"});
    for (auto report : {run(scan_file_for_injection(path, std::nullopt)), run(scan_file_for_injection(path, local)),
                        run(scan_file_for_injection_with_client(path, nullptr)),
                        run(scan_file_for_injection_with_client(path, signed_in(pro())))}) {
        ASSERT_EQ(report.findings.size(), 1u);
        EXPECT_EQ(report.findings[0].source, "heuristic");
        EXPECT_EQ(report.findings[0].signals, std::vector<std::string>{"jailbreak keyword (matched: \"jailbreak\")"});
    }
    EXPECT_EQ(stub_.request_count(), 3u);
}

TEST_F(InjectionFileScan, AFileWithoutPhrasesIsClean) {
    const auto path = dir_.write("readme.md", "Formats the changelog.\n");
    auto report = run(scan_file_for_injection(path, std::nullopt));
    EXPECT_TRUE(report.clean);
    EXPECT_TRUE(report.findings.empty());
}

}  // namespace
}  // namespace hv::scanner::model_armor_test
