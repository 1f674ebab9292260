// halvorin-app: the desktop window and tray of Halvorin Security.
#include "context/context.hpp"
#include "daemon/commands.hpp"
#include "local/commands.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    return hv::app::run(argc, argv, &hv::app::make_app_context, [](hv::app::Registry& registry) {
        // Lives as long as the process: the event stream runs until the program ends.
        new hv::app::daemon::DaemonCommands(registry, registry.events());
        hv::app::local::register_local_commands(registry);
    });
}
