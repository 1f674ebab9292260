#pragma once
// The handlers of the secret rotation, on-demand scan and supply-chain registry routes (the
// route table is in api/routes.cpp).
#include <string>
#include <string_view>

#include "api/routes/handlers.hpp"

namespace hv::api::routes {

// Tracked secrets and their rotation
Reply list_secrets(const ApiState& state, Request& req);
Reply secrets_summary(const ApiState& state, Request& req);
Reply secrets_overdue(const ApiState& state, Request& req);
Reply trigger_rotation(const ApiState& state, Request& req);
Reply confirm_rotation(const ApiState& state, Request& req);
Reply acknowledge_secret(const ApiState& state, Request& req);
Reply revoke_secret(const ApiState& state, Request& req);

// On-demand scans
Reply injection_scan(const ApiState& state, Request& req);
Reply scan_skills(const ApiState& state, Request& req);
Reply scan_skills_auto(const ApiState& state, Request& req);

// The verified registry
Reply list_supply_chain(const ApiState& state, Request& req);
Reply supply_chain_summary(const ApiState& state, Request& req);
Reply quarantine_package(const ApiState& state, Request& req);
Reply allow_package(const ApiState& state, Request& req);

// The skill-scan path: a first character "~" is replaced by `home`, so "~user" becomes `home`
// followed by "user" (no user name is looked up); any other path, and every path when `home` is
// empty, stays as it is.
std::string expand_home(std::string_view path, std::string_view home);
// The home directory of the user the daemon runs as: HOME, else the password database; as
// text, invalid UTF-8 replaced. Empty when neither gives one.
std::string daemon_home();

}  // namespace hv::api::routes
