#include "engineer/chat_command.hpp"

#include "lib/ask.hpp"
#include "lib/config.hpp"

namespace hv::app::engineer_chat {

void register_engineer_command(Registry& registry) {
    // The body runs on a registry worker: the blocking turn never holds the window's thread.
    // Configuration, agent and proposal list are the call's own; the environment is read anew.
    registry.set_body("engineer_chat", [](const std::vector<json::Value>& a, CommandEnv&) -> Outcome {
        const auto config = engineer::EngineerConfig::from_env(false);
        auto result = engineer::ask(config, a[0].get_ref<const std::string&>());
        if (!result) return std::unexpected(std::move(result.error()));
        return json::to_value(*result);
    });
}

}  // namespace hv::app::engineer_chat
