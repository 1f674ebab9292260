#pragma once
// The skill watcher's consumer: every path the live skill watcher queues goes through the
// supply-chain check, the prompt-injection file scan and the verified registry, in that order;
// a risky result is reported as a threat message. Nothing is blocked, moved or deleted.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace hv::scanner {
struct ScanReport;
struct ModelArmorReport;
class VerifiedRegistry;
}  // namespace hv::scanner

namespace hv::ipc {
class IpcServer;
}
namespace hv::siem {
class SiemForwarder;
}

namespace hv::pipeline {

inline constexpr std::string_view kSkillWatcherActive = "Skill install watcher active";
inline constexpr std::string_view kNewFileDetected = "New file detected";
inline constexpr std::string_view kSupplyChainRisk = "Supply chain risk detected";
inline constexpr std::string_view kSkillInjection = "Prompt injection detected in new skill file";
inline constexpr std::string_view kPackageRegistered = "Package registered in verified registry";

// What handling one path calls. Each step left empty takes the daemon's own: the supply-chain
// check (on the blocking pool), the injection scan with the `[model_armor]` copy, and the threat
// messages to the socket subscribers and the SIEM queue.
struct SkillPathSteps {
    std::function<async::Task<Result<scanner::ScanReport>>(std::filesystem::path)> scan_file;
    std::function<async::Task<scanner::ModelArmorReport>(std::filesystem::path)> scan_injection;
    std::function<void(const scanner::ScanReport&)> report_supply_chain;
    std::function<void(const scanner::ModelArmorReport&)> report_injection;
};

// One queued path, start to end: DEBUG "New file detected"; a path the supply-chain check cannot
// read ends there; else the supply-chain threat (risk medium or above), the injection threat (not
// clean) and the registry entry with its WARN line. `steps` must outlive the await.
async::Task<void> handle_skill_path(std::filesystem::path path, const SkillPathSteps& steps,
                                    scanner::VerifiedRegistry& registry);

// The steps of the daemon itself for every step left empty in `steps` (the reports go to
// `ipc` and `siem`; either may be null). With `blocking`, the file reads run there.
SkillPathSteps daemon_skill_steps(SkillPathSteps steps, std::shared_ptr<ipc::IpcServer> ipc,
                                  std::shared_ptr<siem::SiemForwarder> siem,
                                  std::optional<config::ModelArmorConfig> model_armor,
                                  std::optional<async::Executor> blocking);

}  // namespace hv::pipeline
