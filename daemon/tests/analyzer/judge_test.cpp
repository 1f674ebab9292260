// The language-model judge against loopback stubs: the probe, the score gate, the local and the
// cloud backend's exact requests and every way their replies fail, the training records, and a
// scripted on-device brain whose rules reach the command channel only when the guard allows.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analyzer/judge_prompt.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/slm.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "support/net.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::SlmMode;
using ebpf_loader::EbpfCommand;
using test::StubReply;
using test::StubServer;

ProvenanceGraph sample_graph(uint32_t pid = 4242) {
    ProvenanceGraph g;
    graph::EventNode e;
    e.kind_label = "FileOpen";
    e.process = "agent";
    e.target = "/home/u/.ssh/id_rsa";
    e.pid = pid;
    g.add_node("evt:1", e);
    return g;
}

class JudgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = async::Runtime::build(async::Runtime::Options{2, 2});
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
    }
    void TearDown() override {
        config::vendor::set_ollama_origin_override(std::nullopt);
        config::vendor::set_provider_origin_override(config::vendor::Provider::Google, std::nullopt);
    }

    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

    std::shared_ptr<SlmAnalyzer> judge(config::SlmConfig cfg, SlmAnalyzer::Options opt = {}) {
        opt.blocking = rt_->blocking_executor();
        if (!opt.getenv) opt.getenv = [this](const char* n) -> std::optional<std::string> {
            if (std::string_view(n) == "GEMINI_API_KEY") return env_key_;
            return std::nullopt;
        };
        auto j = std::make_shared<SlmAnalyzer>(std::move(cfg), std::move(opt));
        run(j->init());
        return j;
    }

    std::optional<SlmVerdict> judge_graph(SlmAnalyzer& j, uint32_t score, const ProvenanceGraph& g = sample_graph()) {
        return run(j.analyze_graph(g, nullptr, score));
    }

    std::unique_ptr<async::Runtime> rt_;
    std::optional<std::string> env_key_;
};

config::SlmConfig local_config() {
    config::SlmConfig c;
    c.mode = SlmMode::Local;
    return c;
}

TEST(JudgeText, ParseVerdict) {
    const std::tuple<std::string, SlmAction, uint32_t> cases[] = {
        {"VERDICT: SUSPICIOUS\nRisk Score: 62/100", SlmAction::Alert, 62},
        {"we think verdict:malicious", SlmAction::Block, 85},
        {"nothing to see", SlmAction::Allow, 10},
        {"VERDICT: **MALICIOUS**", SlmAction::Block, 75},
        {"VERDICT: BENIGN\r\nRisk Score: 12/100", SlmAction::Allow, 12},
        {"suspicious and malicious", SlmAction::Block, 75},
        {"SUSPICIOUS", SlmAction::Alert, 40},
        // Full Unicode upper case: dotless i and long s map to ASCII letters.
        {"verdict: malıcıous", SlmAction::Block, 85},
        {"verdict: ſuſpicious", SlmAction::Alert, 45},
    };
    for (const auto& [text, action, score] : cases) {
        const auto [a, s] = parse_verdict(text);
        EXPECT_EQ(a, action) << text;
        EXPECT_EQ(s, score) << text;
    }
}

TEST(JudgeText, ExtractRiskScore) {
    const std::pair<std::string, std::optional<uint32_t>> cases[] = {
        {"Risk Score: 85/100", 85},
        {"Risk Score: 150/100", 100},
        {"Risk Score: 101/100", 100},
        {"RISK: 2024-01-01", 1},
        {"Risk Score: N/A\nrisk: 30", 30},
        {"Risk Score: 99999999999999999999 7", 7},
        {"score 50", std::nullopt},
        {"rıſk score: 44", 44},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(extract_risk_score(text), want) << text;
}

TEST(JudgeText, TruncateLogEndsOnACharacter) {
    std::string text(199, 'a');
    text += "é";
    text += std::string(99, 'b');
    ASSERT_EQ(text.size(), 300u);
    EXPECT_EQ(truncate_log(text, 200), std::string(199, 'a'));
    EXPECT_EQ(truncate_log("short", 200), "short");
}

TEST_F(JudgeTest, ProbeOutcomes) {
    StubServer stub;
    config::vendor::set_ollama_origin_override(stub.url(""));
    log::Capture cap(true);
    stub.on("GET", "/api/tags", StubReply{200, {}, R"({"models":[]})"});
    auto up = judge(local_config());
    EXPECT_TRUE(up->available());
    auto ok = cap.find("SLM local mode — ollama connected");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(*ok[0].field("model"), "gemma3:4b");

    stub.on("GET", "/api/tags", StubReply{503, {}, "down"});
    EXPECT_FALSE(judge(local_config())->available());
    EXPECT_TRUE(cap.contains("SLM local mode — ollama not reachable at 127.0.0.1:11434"));

    // A failed probe leaves the judge unavailable even once the server answers.
    stub.on("GET", "/api/tags", StubReply{200, {}, "{}"});
    auto before = stub.request_count();
    config::SlmConfig off;
    EXPECT_FALSE(judge(off)->available());
    EXPECT_TRUE(cap.contains("SLM analyzer disabled"));
    EXPECT_EQ(stub.request_count(), before);
}

TEST_F(JudgeTest, ScoreGateAndExactBody) {
    StubServer stub;
    config::vendor::set_ollama_origin_override(stub.url(""));
    stub.on("GET", "/api/tags", StubReply{200, {}, "{}"});
    stub.on("POST", "/api/generate",
            StubReply{200, {{"Content-Type", "application/json"}},
                      R"({"response":"VERDICT: SUSPICIOUS\nRisk Score: 62/100"})"});
    test::TempDir dir("hv-judge");
    auto cfg = local_config();
    cfg.capture_dataset = true;
    cfg.dataset_path = (dir / "ds.jsonl").string();
    auto j = judge(cfg);
    const auto g = sample_graph();

    EXPECT_FALSE(judge_graph(*j, 39, g));
    EXPECT_EQ(stub.request_count(), 1u);  // the probe only

    auto v = judge_graph(*j, 40, g);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->action, SlmAction::Alert);
    EXPECT_EQ(v->risk_score, 62u);
    EXPECT_EQ(v->explanation, "VERDICT: SUSPICIOUS\nRisk Score: 62/100");
    EXPECT_EQ(v->model, "gemma3:4b");
    const auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/api/generate");
    const std::string prompt = graph::build_graph_rag_prompt(g, nullptr);
    EXPECT_EQ(reqs[1].body, R"({"model":"gemma3:4b","prompt":)" + nlohmann::json(prompt).dump() +
                                R"(,"stream":false,"options":{"temperature":0.1,"num_predict":512}})");

    // Both judgments left a training line: the gated one without a teacher.
    const auto path = dir / "ds.jsonl";
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text = test::read_file(path);
        if (std::count(text.begin(), text.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(5ms);
    }
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    auto first = nlohmann::ordered_json::parse(text.substr(0, nl));
    auto second = nlohmann::ordered_json::parse(text.substr(nl + 1, text.size() - nl - 2));
    EXPECT_EQ(first["heuristic_score"], 39);
    EXPECT_TRUE(first["teacher"].is_null());
    EXPECT_EQ(second["prompt"], prompt);
    EXPECT_EQ(second["teacher"].dump(), R"({"source":"ollama","model":"gemma3:4b","risk_score":62,"action":"alert",)"
                                        R"("explanation":"VERDICT: SUSPICIOUS\nRisk Score: 62/100"})");
}

TEST_F(JudgeTest, LocalFailuresEachTheirWarning) {
    StubServer stub;
    config::vendor::set_ollama_origin_override(stub.url(""));
    stub.on("GET", "/api/tags", StubReply{200, {}, "{}"});
    // The cases that are about time wait 1 s for the reply (the slow body's 2 s pause must break
    // off); the others, such as a reply too large to take, are given all the time they need.
    SlmAnalyzer::Options opt;
    opt.local_timeout = 1000ms;
    auto j = judge(local_config(), opt);
    ASSERT_TRUE(j->available());
    SlmAnalyzer::Options patient_opt;
    patient_opt.local_timeout = 60s;
    auto patient = judge(local_config(), patient_opt);
    ASSERT_TRUE(patient->available());

    constexpr std::string_view kRequest = "SLM local: ollama request failed";
    constexpr std::string_view kParse = "SLM local: failed to parse ollama response";
    constexpr std::string_view kEmpty = "SLM local: empty response from ollama";
    StubReply truncated{200, {}, R"({"response":"VERDICT: BENIGN"})"};
    truncated.truncate_at = 5;
    StubReply late;
    late.never = true;
    StubReply slow_body{200, {}, ""};
    slow_body.chunks = {R"({"response":)", R"("x"})"};
    slow_body.chunk_delay = 2s;
    struct Case {
        StubReply reply;
        std::string_view want;
        bool timed = false;
    };
    const Case cases[] = {
        {StubReply{500, {}, R"({"error":"boom"})"}, kEmpty},
        {StubReply{200, {}, R"({"response":5})"}, kEmpty},
        {StubReply{200, {}, R"({"response":""})"}, kEmpty},
        {StubReply{200, {}, R"([1,2])"}, kEmpty},
        {StubReply{200, {}, "not json"}, kParse},
        {truncated, kParse},
        {StubReply{200, {}, std::string(9 << 20, ' ')}, kParse},
        {late, kRequest, true},
        {slow_body, kParse, true},
    };
    for (const auto& [reply, want, timed] : cases) {
        stub.on("POST", "/api/generate", reply);
        log::Capture cap(true);
        EXPECT_FALSE(judge_graph(timed ? *j : *patient, 90));
        std::vector<std::string> warns;
        for (const auto& r : cap.records())
            if (r.level == log::Level::Warn) warns.push_back(r.message);
        EXPECT_EQ(warns, std::vector<std::string>{std::string(want)}) << reply.status << " " << reply.body.substr(0, 40);
    }
    // Nobody listening.
    const test::ReservedPort nobody_listens;
    config::vendor::set_ollama_origin_override("http://" + nobody_listens.addr());
    log::Capture cap(true);
    EXPECT_FALSE(judge_graph(*j, 90));
    EXPECT_TRUE(cap.contains(kRequest));
}

class GeminiTest : public JudgeTest {
protected:
    void SetUp() override {
        JudgeTest::SetUp();
        stub_ = std::make_unique<StubServer>(StubServer::Options{.tls = true});
        config::vendor::set_provider_origin_override(config::vendor::Provider::Google, stub_->url(""));
    }
    std::shared_ptr<SlmAnalyzer> cloud(std::optional<std::string> config_key) {
        config::SlmConfig c;
        c.mode = SlmMode::Cloud;
        c.gemini_api_key = std::move(config_key);
        SlmAnalyzer::Options opt;
        opt.http = http::Client::create(http::Client::Options{.ca_file = stub_->ca()->cert_file()});
        opt.cloud_timeout = 400ms;
        return judge(c, opt);
    }
    std::unique_ptr<StubServer> stub_;
};

TEST_F(GeminiTest, TargetBodyAndVerdict) {
    constexpr std::string_view kPath = "/v1beta/models/gemma-4-27b-it:generateContent";
    stub_->on("POST", std::string(kPath),
              StubReply{200, {}, R"({"candidates":[{"content":{"parts":[{"text":"VERDICT: BENIGN\nRisk Score: 12/100"},)"
                                 R"({"text":"VERDICT: MALICIOUS"}]}},{"content":{"parts":[{"text":"x"}]}}]})"});
    env_key_ = "env-key";
    log::Capture cap(true);
    auto j = cloud("config-key");
    EXPECT_TRUE(cap.contains("SLM cloud mode — Gemini API configured"));
    const auto g = sample_graph();
    auto v = judge_graph(*j, 90, g);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->action, SlmAction::Allow);
    EXPECT_EQ(v->risk_score, 12u);
    EXPECT_EQ(v->explanation, "VERDICT: BENIGN\nRisk Score: 12/100");
    EXPECT_EQ(v->model, "gemma-4-27b-it");
    const auto reqs = stub_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, std::string(kPath) + "?key=env-key");
    EXPECT_EQ(reqs[0].body,
              R"({"contents":[{"parts":[{"text":)" + nlohmann::json(graph::build_graph_rag_prompt(g, nullptr)).dump() +
                  R"(}]}],"generationConfig":{"temperature":0.1,"maxOutputTokens":512},"safetySettings":[)"
                  R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_NONE"},)"
                  R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"},)"
                  R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"},)"
                  R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_NONE"}]})");
    EXPECT_FALSE(reqs[0].header("x-goog-api-key"));

    // An empty environment value counts as unset: the configured key is used.
    env_key_ = "";
    stub_->clear_requests();
    EXPECT_TRUE(judge_graph(*cloud("config-key"), 90));
    EXPECT_EQ(stub_->requests().at(0).target, std::string(kPath) + "?key=config-key");
    EXPECT_FALSE(cloud(std::nullopt)->available());
    EXPECT_TRUE(cap.contains("SLM cloud mode — no GEMINI_API_KEY set (env var or config)"));
}

TEST_F(GeminiTest, FailuresKeepTheKeyOutOfTheLog) {
    const std::string key = "MARKER-KEY-5f3a";
    env_key_ = key;
    auto j = cloud(std::nullopt);
    constexpr std::string_view kNonSuccess = "SLM cloud: Gemini API non-success";
    constexpr std::string_view kEmpty = "SLM cloud: empty response from Gemini";
    constexpr std::string_view kParse = "SLM cloud: failed to parse Gemini response";
    constexpr std::string_view kRequest = "SLM cloud: Gemini API request failed";
    StubReply late;
    late.never = true;
    StubReply cut{200, {}, R"({"candidates":[]})"};
    cut.truncate_at = 4;
    const std::pair<StubReply, std::string_view> cases[] = {
        {StubReply{400, {}, std::string(300, 'e')}, kNonSuccess},
        {StubReply{403, {}, "bad key " + key + " in /v1beta?key=" + key}, kNonSuccess},
        {StubReply{200, {}, R"({"candidates":[]})"}, kEmpty},
        {StubReply{200, {}, R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})"}, kEmpty},
        {StubReply{200, {}, R"({"candidates":[{"content":{"parts":{"text":"x"}}}]})"}, kEmpty},
        {StubReply{200, {}, "{"}, kParse},
        {cut, kParse},
        {late, kRequest},
    };
    log::Capture all(true);
    for (const auto& [reply, want] : cases) {
        stub_->on("POST", "/v1beta/models/gemma-4-27b-it:generateContent", reply);
        const size_t from = all.records().size();
        EXPECT_FALSE(judge_graph(*j, 90));
        const auto records = all.records();
        std::vector<std::string> warns;
        std::optional<log::Record> non_success;
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].level != log::Level::Warn) continue;
            warns.push_back(records[i].message);
            if (records[i].message == kNonSuccess) non_success = records[i];
        }
        EXPECT_EQ(warns, std::vector<std::string>{std::string(want)}) << reply.body.substr(0, 40);
        if (reply.status == 400) {
            ASSERT_TRUE(non_success);
            EXPECT_EQ(*non_success->field("body"), std::string(200, 'e'));
            EXPECT_EQ(*non_success->field("status"), "400");
            EXPECT_EQ(*non_success->field("model"), "gemma-4-27b-it");
        }
    }
    // An untrusted certificate is a transport error.
    config::SlmConfig c;
    c.mode = SlmMode::Cloud;
    auto untrusting = judge(c);
    EXPECT_FALSE(judge_graph(*untrusting, 90));
    EXPECT_EQ(all.find(kRequest).size(), 2u);
    // Nobody listening.
    const test::ReservedPort nobody_listens;
    config::vendor::set_provider_origin_override(config::vendor::Provider::Google, "https://" + nobody_listens.addr());
    EXPECT_FALSE(judge_graph(*j, 90));
    for (const auto& r : all.records()) EXPECT_EQ(r.line.find(key), std::string::npos) << r.line;
    EXPECT_EQ(all.find(kRequest).size(), 3u);
}

class ScriptedBrain : public EdgeBrain {
public:
    explicit ScriptedBrain(std::string output) : output_(std::move(output)) {}
    std::expected<std::string, std::string> generate(std::string_view system, std::string_view user) override {
        if (output_ == "fail") return std::unexpected(std::string("out of memory"));
        if (output_ == "throw") throw std::runtime_error("boom");
        seen_user_ = std::string(user);
        return output_;
    }
    std::string output_;
    std::string seen_user_;
};

class EdgeTest : public JudgeTest {
protected:
    std::shared_ptr<SlmAnalyzer> edge(std::string output) {
        brain_ = std::make_shared<ScriptedBrain>(std::move(output));
        config::SlmConfig c;
        c.mode = SlmMode::Edge;
        SlmAnalyzer::Options opt;
        opt.load_brain = [b = brain_](const fs::path&) -> std::expected<std::shared_ptr<EdgeBrain>, std::string> {
            return b;
        };
        return judge(c, opt);
    }
    std::shared_ptr<ScriptedBrain> brain_;
};

std::string block_call(const std::string& target) {
    return "I'll block it.\n" + nlohmann::json({{"name", "block"}, {"arguments", {{"target", target}}}}).dump();
}

TEST_F(EdgeTest, BlockIpIsPushed) {
    log::Capture cap(true);
    auto j = edge(block_call("10.0.0.5"));
    EXPECT_TRUE(cap.contains("SLM edge mode — on-device security brain ready (LiteRT-LM)"));
    auto [tx, rx] = async::make_queue<EbpfCommand>(rt_->executor(), 8);
    // Without a channel the verdict still comes.
    auto v = judge_graph(*j, 90);
    ASSERT_TRUE(v);
    j->attach_l0(tx);
    v = judge_graph(*j, 90);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->model, "functiongemma-hv");
    EXPECT_EQ(v->action, SlmAction::Block);
    EXPECT_EQ(v->compiled_rules, std::vector<std::string>{"install BlockIp(10.0.0.5)"});
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, EbpfCommand(EbpfCommand::BlockIp{"10.0.0.5"}));
    EXPECT_FALSE(rx.try_receive());
    auto pushed = cap.find("edge brain compiled L0 eBPF rule");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(*pushed[0].field("rule"), R"(BlockIp("10.0.0.5"))");
    EXPECT_EQ(brain_->seen_user_, graph::build_graph_rag_prompt(sample_graph(), nullptr));
}

TEST_F(EdgeTest, RefusedTargetsPushNothing) {
    test::TempDir dir("hv-edge");
    fs::create_symlink("/etc/shadow", dir / "link");
    const std::string targets[] = {"/etc/passwd", "/tmp/../etc/shadow", (dir / "link").string()};
    for (const auto& t : targets) {
        log::Capture cap(true);
        auto j = edge(block_call(t));
        auto [tx, rx] = async::make_queue<EbpfCommand>(rt_->executor(), 8);
        j->attach_l0(tx);
        auto v = judge_graph(*j, 90);
        ASSERT_TRUE(v) << t;
        EXPECT_TRUE(v->l0_rules.empty()) << t;
        EXPECT_FALSE(rx.try_receive()) << t;
        ASSERT_EQ(cap.find("edge brain L0 rule refused").size(), 1u) << t;
    }
    log::Capture cap(true);
    auto j = edge(R"({"name":"quarantine","arguments":{"pid":)" + std::to_string(::getpid()) + "}}");
    auto [tx, rx] = async::make_queue<EbpfCommand>(rt_->executor(), 8);
    j->attach_l0(tx);
    auto v = judge_graph(*j, 90, sample_graph(::getpid()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->compiled_rules,
              std::vector<std::string>{"refuse ContainPid(" + std::to_string(::getpid()) +
                                       ") — refusing to contain the daemon itself"});
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(cap.contains("edge brain L0 rule refused"));
}

TEST_F(EdgeTest, FullChannelAndBadOutputs) {
    auto j = edge(R"({"name":"quarantine","arguments":{"pid":4242}})");
    auto [tx, rx] = async::make_queue<EbpfCommand>(rt_->executor(), 1);
    ASSERT_EQ(tx.try_send(EbpfCommand::SetEnforce{true}), async::TrySend::Sent);
    j->attach_l0(tx);
    {
        log::Capture cap(true);
        auto v = judge_graph(*j, 90);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->l0_rules, std::vector<L0Rule>{L0Rule{L0Rule::ContainPid{4242}}});
        auto w = cap.find("failed to push compiled L0 rule");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(*w[0].field("rule"), "ContainPid(4242)");
    }
    const std::pair<std::string, std::string> bad[] = {
        {std::string(1 << 20, 'p'), "edge brain output was not a valid tool call"},
        {"fail", "edge brain inference failed"},
        {"throw", "edge brain task panicked"},
    };
    for (const auto& [out, want] : bad) {
        auto b = edge(out);
        log::Capture cap(true);
        EXPECT_FALSE(judge_graph(*b, 90));
        auto w = cap.find(want);
        ASSERT_EQ(w.size(), 1u) << want;
        if (out.size() > 100) EXPECT_EQ(*w[0].field("output"), std::string(200, 'p'));
    }
}

TEST_F(EdgeTest, MissingModelFileLeavesEdgeUnavailable) {
    test::TempDir dir("hv-edge");
    config::SlmConfig c;
    c.mode = SlmMode::Edge;
    c.edge_model_path = (dir / "security-brain.litertlm").string();
    log::Capture cap(true);
    auto j = judge(c);
    auto w = cap.find("edge security brain unavailable");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("error"), "model file not found: " + (dir / "security-brain.litertlm").string());
    EXPECT_TRUE(cap.contains("SLM edge mode — security brain not loaded (see earlier warning)"));
    EXPECT_FALSE(judge_graph(*j, 90));
    dir.write("security-brain.litertlm", "x");
    auto loaded = EdgeBrain::load(dir / "security-brain.litertlm");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "edge LiteRT-LM backend not compiled into this binary (rebuild the daemon with --features edge-llm)");
}

}  // namespace
}  // namespace hv::analyzer
