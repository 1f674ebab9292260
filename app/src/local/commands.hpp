#pragma once
// Gives the registry the bodies of the socket-relay, remediation, set-up, login, device and
// engineer-chat commands.
#include "registry/registry.hpp"

namespace hv::app::local {

void register_local_commands(Registry& registry);

}  // namespace hv::app::local
