#include "commands.hpp"

#include <type_traits>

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
    // Handlers are added command by command; until then a command says plainly that it does nothing.
    return fail("`hv " + std::string(command_name(command)) + "` is not available in this build");
}

}  // namespace hv::cli
