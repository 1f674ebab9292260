#include "common/event.hpp"

namespace hv {
namespace {
constexpr std::array<std::string_view, kEventKindCount> kDisplay = {
    "FileOpen",      "FileCreate",    "FileDelete",     "FileRename",      "FileWrite",
    "ProcessExec",   "ProcessFork",   "ProcessExit",    "NetworkConnect",  "NetworkSend",
    "NetworkRecv",   "DnsQuery",      "McpToolCall",    "LlmRequest",      "LlmResponse",
    "LlmToolCall",   "ProxyBlock",    "ProxyDetection", "DlpPii",          "TamperPtrace",
    "TamperSignal",  "TamperMount",   "TamperUmount",   "ContainedExecBlocked", "ContainedFileBlocked",
    "OffensivePrompt", "PromptInjection", "MprotectWx", "AttackChain",     "SkillFileChange",
    "SkillGitRepoDrop",
};
}  // namespace

std::string_view event_kind_name(EventKind k) { return json::name_of(k); }
std::string_view event_kind_display(EventKind k) { return kDisplay[static_cast<size_t>(k)]; }

}  // namespace hv
