#pragma once
// engineer_chat: one turn of the security-engineer assistant per operator message.
#include "registry/registry.hpp"

namespace hv::app::engineer_chat {

void register_engineer_command(Registry& registry);

}  // namespace hv::app::engineer_chat
