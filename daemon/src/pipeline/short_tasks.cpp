#include "pipeline/short_tasks.hpp"

#include <utility>

#include "analyzer/slm.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "ipc/server.hpp"
#include "pipeline/threats.hpp"
#include "siem/siem.hpp"

namespace hv::pipeline {

namespace {

enum class GraphFields { Logged, Omitted };

async::Task<void> run_judgment(analyzer::ProvenanceGraph graph, uint32_t score, std::string_view message,
                               GraphFields graph_fields, std::shared_ptr<analyzer::SlmAnalyzer> slm,
                               std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem) {
    if (!slm) co_return;
    auto verdict = co_await slm->analyze_graph(graph, nullptr, score);
    if (!verdict) co_return;
    const std::string_view action = analyzer::debug_name(verdict->action);
    if (graph_fields == GraphFields::Logged)
        log::info(message, {{"risk", verdict->risk_score},
                            {"action", action},
                            {"model", verdict->model},
                            {"latency_ms", verdict->latency_ms},
                            {"nodes", graph.node_count()},
                            {"edges", graph.edges().size()}});
    else
        log::info(message, {{"risk", verdict->risk_score},
                            {"action", action},
                            {"model", verdict->model},
                            {"latency_ms", verdict->latency_ms}});
    ThreatSinks sinks;
    sinks.ipc = std::move(ipc);
    sinks.siem = std::move(siem);
    co_await send_model_verdict(std::move(sinks), std::move(*verdict));
}

// Unicode white space among the Latin-1 characters.
bool latin1_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

}  // namespace

async::Task<void> high_risk_judgment_task(analyzer::ProvenanceGraph graph, uint32_t heuristic_score,
                                          std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                          std::shared_ptr<ipc::IpcServer> ipc,
                                          std::shared_ptr<siem::SiemForwarder> siem) {
    co_await run_judgment(std::move(graph), heuristic_score, kSlmGraphAnalysisComplete, GraphFields::Logged,
                          std::move(slm), std::move(ipc), std::move(siem));
}

async::Task<void> attack_chain_judgment_task(analyzer::ProvenanceGraph graph, std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                             std::shared_ptr<ipc::IpcServer> ipc,
                                             std::shared_ptr<siem::SiemForwarder> siem) {
    co_await run_judgment(std::move(graph), kAttackChainJudgmentScore, kSlmAttackChainAnalysisComplete,
                          GraphFields::Logged, std::move(slm), std::move(ipc), std::move(siem));
}

async::Task<void> baseline_violation_judgment_task(analyzer::ProvenanceGraph graph,
                                                   std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                                   std::shared_ptr<ipc::IpcServer> ipc,
                                                   std::shared_ptr<siem::SiemForwarder> siem) {
    co_await run_judgment(std::move(graph), kBaselineViolationJudgmentScore, kSlmBaselineViolationAnalysis,
                          GraphFields::Omitted, std::move(slm), std::move(ipc), std::move(siem));
}

async::Task<void> siem_threat_forward_task(json::Value threat, std::shared_ptr<siem::SiemForwarder> siem) {
    if (siem) co_await siem->forward_threat(std::move(threat));
}

std::optional<std::string> cmdline_text(std::string_view bytes) {
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    auto blank = [](unsigned char c) { return c == 0 || latin1_space(c); };
    while (begin < end && blank(static_cast<unsigned char>(bytes[begin]))) ++begin;
    while (end > begin && blank(static_cast<unsigned char>(bytes[end - 1]))) --end;
    if (begin == end) return std::nullopt;
    std::string text;
    text.reserve((end - begin) * 2);
    for (std::size_t i = begin; i < end; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0) {
            text.push_back(' ');
        } else if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

std::optional<std::string> read_proc_cmdline(uint32_t pid) {
    auto bytes = procfs::read_file(paths::sys("/proc/" + std::to_string(pid) + "/cmdline").string());
    if (!bytes) return std::nullopt;
    return cmdline_text(*bytes);
}

}  // namespace hv::pipeline
