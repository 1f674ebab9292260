#include "commands.hpp"

#include <cstdio>
#include <type_traits>

#include "monitoring.hpp"
#include "run.hpp"
#include "sandbox.hpp"
#include "setup.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view command_name(const Commands& c) {
    constexpr std::string_view names[] = {"status", "events",  "policy",   "threats",   "diffs",   "sessions",
                                          "escalations", "audit", "network", "enforcement", "file-access",
                                          "nhi",    "shadow-ai", "scan",   "session-events", "setup", "sandbox",
                                          "run"};
    static_assert(std::size(names) == std::variant_size_v<Commands>);
    return names[c.index()];
}

}  // namespace

Result<void> dispatch(const Commands& command, const Target& target) {
    Printer out(stdout), err(stderr);
    if (std::holds_alternative<Status>(command)) return cmd_status(target.api, target.socket, out);
    if (const auto* events = std::get_if<Events>(&command))
        return cmd_events(target.socket, events->limit, events->follow, out, err);
    if (std::holds_alternative<Threats>(command)) return cmd_threats(target.api, out);
    if (std::holds_alternative<Diffs>(command)) return cmd_diffs(target.api, out);
    if (std::holds_alternative<Nhi>(command)) return cmd_nhi(target.api, out);
    if (std::holds_alternative<ShadowAi>(command)) return cmd_shadow_ai(target.api, out);
    if (const auto* scan = std::get_if<Scan>(&command); scan != nullptr && std::holds_alternative<ScanSkills>(scan->command))
        return cmd_scan_skills(target.api, out);
    if (const auto* session = std::get_if<SessionEvents>(&command))
        return cmd_session_events(target.api, session->id, out);
    if (const auto* setup = std::get_if<Setup>(&command)) return cmd_setup(setup->binary, setup->name, setup->all, out, err);
    if (const auto* sandbox = std::get_if<Sandbox>(&command)) return cmd_sandbox(sandbox->cmd);
    if (const auto* run = std::get_if<Run>(&command)) return cmd_run(run->command);
    // The remaining handlers are added command by command; until then a command says plainly that
    // it does nothing.
    return fail("`hv " + std::string(command_name(command)) + "` is not available in this build");
}

}  // namespace hv::cli
