#include "test_commands.hpp"

#include <chrono>
#include <thread>

namespace hv::app::test {

void add_test_commands(Registry& registry) {
    registry.add_command("echo", {{"value", ArgKind::Any}},
                         [](const std::vector<json::Value>& a, CommandEnv&) -> Outcome { return a[0]; });
    registry.add_command("sleep", {{"ms", ArgKind::U32}}, [](const std::vector<json::Value>& a, CommandEnv&) -> Outcome {
        std::this_thread::sleep_for(std::chrono::milliseconds(a[0].get<uint64_t>()));
        return json::Value(nullptr);
    });
    registry.add_command("fail", {{"message", ArgKind::String}},
                         [](const std::vector<json::Value>& a, CommandEnv&) -> Outcome {
                             return std::unexpected(a[0].get<std::string>());
                         });
    registry.add_command("emit", {{"event", ArgKind::String}, {"payload", ArgKind::Any}},
                         [](const std::vector<json::Value>& a, CommandEnv& env) -> Outcome {
                             env.events.emit(a[0].get<std::string>(), json::dump(a[1]));
                             return json::Value(nullptr);
                         });
}

}  // namespace hv::app::test
