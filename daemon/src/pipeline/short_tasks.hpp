#pragma once
// The short tasks the kernel-event loop starts and never awaits: three model judgments of a
// provenance graph and the direct SIEM send of one threat. Each owns what it is given and ends
// after one job. Events go to the SIEM through SiemForwarder::forward_event, which only queues,
// so no task is started per event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analyzer/provenance_graph.hpp"
#include "common/async.hpp"
#include "common/json.hpp"

namespace hv::analyzer {
class SlmAnalyzer;
}
namespace hv::ipc {
class IpcServer;
}
namespace hv::siem {
class SiemForwarder;
}

namespace hv::pipeline {

inline constexpr std::string_view kSlmGraphAnalysisComplete = "SLM graph analysis complete";
inline constexpr std::string_view kSlmAttackChainAnalysisComplete = "SLM attack chain graph analysis complete";
inline constexpr std::string_view kSlmBaselineViolationAnalysis = "SLM baseline violation analysis";
inline constexpr uint32_t kAttackChainJudgmentScore = 90;
inline constexpr uint32_t kBaselineViolationJudgmentScore = 80;

// Every verdict, whatever its action, is logged at INFO, broadcast as a threat and then sent to
// the SIEM targets (awaited); no verdict ends the task silently.
async::Task<void> high_risk_judgment_task(analyzer::ProvenanceGraph graph, uint32_t heuristic_score,
                                          std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                          std::shared_ptr<ipc::IpcServer> ipc,
                                          std::shared_ptr<siem::SiemForwarder> siem);
async::Task<void> attack_chain_judgment_task(analyzer::ProvenanceGraph graph, std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                             std::shared_ptr<ipc::IpcServer> ipc,
                                             std::shared_ptr<siem::SiemForwarder> siem);
// Its log line has no `nodes` or `edges`.
async::Task<void> baseline_violation_judgment_task(analyzer::ProvenanceGraph graph,
                                                   std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                                   std::shared_ptr<ipc::IpcServer> ipc,
                                                   std::shared_ptr<siem::SiemForwarder> siem);

// Sends one threat to every SIEM target and ends.
async::Task<void> siem_threat_forward_task(json::Value threat, std::shared_ptr<siem::SiemForwarder> siem);

// /proc/<pid>/cmdline as text: NUL bytes become spaces, every other byte the Latin-1 character of
// its value, white space (Unicode's, so also U+0085 and U+00A0) trimmed from both ends; none when
// unreadable or empty.
std::optional<std::string> read_proc_cmdline(uint32_t pid);
// The same conversion of raw command-line bytes.
std::optional<std::string> cmdline_text(std::string_view bytes);

}  // namespace hv::pipeline
