#include "local/commands.hpp"

#include "actions/actions.hpp"
#include "auth/login_store.hpp"
#include "daemon/socket_commands.hpp"
#include "devices/device_store.hpp"
#include "engineer/chat_command.hpp"

namespace hv::app::local {

void register_local_commands(Registry& registry) {
    daemon::register_socket_commands(registry);
    actions::register_action_commands(registry);
    auth::register_login_commands(registry);
    devices::register_device_commands(registry);
    engineer_chat::register_engineer_command(registry);
}

}  // namespace hv::app::local
