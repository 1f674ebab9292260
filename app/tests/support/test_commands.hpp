#pragma once
// Commands that only test builds register: echo {value}, sleep {ms}, fail {message} and
// emit {event, payload}.
#include "registry/registry.hpp"

namespace hv::app::test {

void add_test_commands(Registry& registry);

}  // namespace hv::app::test
