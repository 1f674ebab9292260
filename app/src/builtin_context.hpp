#pragma once
// The context compiled into halvorin-app until the web front end's own bundle replaces it.
#include <memory>

#include "shell/context.hpp"

namespace hv::app {

std::unique_ptr<AppContext> make_builtin_context();

}  // namespace hv::app
