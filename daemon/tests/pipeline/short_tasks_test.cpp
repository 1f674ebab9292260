// The judgment tasks against a stub model server, and the command-line reader.
#include <gtest/gtest.h>

#include <thread>

#include "analyzer/slm.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "pipeline/short_tasks.hpp"
#include "pipeline_fixture.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"

namespace {

using namespace hv;
using test::StubReply;
using test::StubServer;

analyzer::ProvenanceGraph two_node_graph() {
    std::vector<SecurityEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].id = "evt-" + std::to_string(i);
        events[i].kind = EventKind::FileOpen;
        events[i].pid = 4242;
        events[i].process = "claude";
        events[i].target = "/home/u/.ssh/id_rsa";
        events[i].timestamp = time::now();
    }
    return analyzer::ProvenanceGraph::from_events(events, 10);
}

class Judgment : public test::PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        config::vendor::set_ollama_origin_override(stub_.url(""));
        stub_.on("GET", "/api/tags", StubReply{200, {}, "{}"});
        stub_.on("POST", "/api/generate",
                 StubReply{200, {{"Content-Type", "application/json"}},
                           R"({"response":"VERDICT: BENIGN\nRisk Score: 12/100"})"});
        config::SlmConfig cfg;
        cfg.mode = config::SlmMode::Local;
        analyzer::SlmAnalyzer::Options opt;
        opt.blocking = rt_->blocking_executor();
        opt.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        slm_ = std::make_shared<analyzer::SlmAnalyzer>(cfg, opt);
        run(slm_->init());
    }
    void TearDown() override {
        config::vendor::set_ollama_origin_override(std::nullopt);
        PipelineFixture::TearDown();
    }
    StubServer stub_;
    std::shared_ptr<analyzer::SlmAnalyzer> slm_;
};

TEST_F(Judgment, AllowVerdictIsLoggedBroadcastAndForwarded) {
    log::Capture cap(true);
    const auto graph = two_node_graph();
    run(pipeline::high_risk_judgment_task(graph, 70, slm_, socket_.ipc, siem_));
    const auto lines = cap.find("SLM graph analysis complete");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("risk"), "12");
    EXPECT_EQ(*lines[0].field("action"), "Allow");
    EXPECT_EQ(*lines[0].field("model"), "gemma3:4b");
    EXPECT_NE(lines[0].field("latency_ms"), nullptr);
    EXPECT_EQ(*lines[0].field("nodes"), std::to_string(graph.node_count()));
    EXPECT_EQ(*lines[0].field("edges"), std::to_string(graph.edges().size()));

    const std::string line = next_line();
    ASSERT_TRUE(line.starts_with(R"({"type":"threat","payload":{"risk_score":12,"explanation":)")) << line;
    EXPECT_NE(line.find(R"("action":"allow","model":"gemma3:4b","latency_ms":)"), std::string::npos) << line;
    EXPECT_EQ(R"({"type":"threat","payload":)" + next_siem() + "}", line);
    // The task has ended: the send was awaited, and nothing went to the audit log.
    EXPECT_TRUE(audit_payloads().empty());
}

TEST_F(Judgment, FixedScoresAndTheBaselineLineWithoutGraphFields) {
    log::Capture cap(true);
    // Below the default threshold 40 the heuristic task ends silently ...
    run(pipeline::high_risk_judgment_task(two_node_graph(), 39, slm_, socket_.ipc, siem_));
    EXPECT_FALSE(cap.contains("SLM graph analysis complete"));
    // ... while the chain (90) and the violation (80) still reach the model.
    run(pipeline::attack_chain_judgment_task(two_node_graph(), slm_, socket_.ipc, siem_));
    run(pipeline::baseline_violation_judgment_task(two_node_graph(), slm_, socket_.ipc, siem_));
    const auto chain = cap.find("SLM attack chain graph analysis complete");
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].field("nodes"), nullptr);
    const auto base = cap.find("SLM baseline violation analysis");
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(base[0].field("nodes"), nullptr);
    EXPECT_EQ(base[0].field("edges"), nullptr);
    EXPECT_EQ(*base[0].field("action"), "Allow");
    EXPECT_NE(next_line().find("risk_score"), std::string::npos);
    EXPECT_NE(next_line().find("risk_score"), std::string::npos);
}

TEST(ProcCmdline, BytesBecomeLatin1TextTrimmed) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {std::string("a\0b\0c\0", 6), "a b c"},
        {std::string("\0\0", 2), std::nullopt},
        {"", std::nullopt},
        {"caf\xe9", "caf\u00e9"},
        {std::string("\xa0x\x85y\0\x85\xa0\t", 8), "x\u0085y"},
        {std::string(" \n\x0b-y\0", 6), "-y"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(pipeline::cmdline_text(bytes), want);
}

TEST(ProcCmdline, ReadsARunningProcess) {
    test::Child child({"/bin/sh", "-c", "sleep 30; :", "a", "b", "c"});
    // Until the child has run exec its command line is the test's own.
    std::optional<std::string> text;
    for (int i = 0; i < 500; ++i) {
        text = pipeline::read_proc_cmdline(child.upid());
        if (text && text->starts_with("/bin/sh")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "/bin/sh -c sleep 30; : a b c");
    child.stop();
    EXPECT_EQ(pipeline::read_proc_cmdline(child.upid()), std::nullopt);
}

}  // namespace
