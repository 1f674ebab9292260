#pragma once
// The operator's sign-in: in memory (AppState), the e-mail address and user id in
// "quillomere/auth.json" under the user's configuration directory, the id token only in the
// keyring. The commands never fail.
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "registry/app_state.hpp"
#include "registry/registry.hpp"

namespace hv::app::auth {

// Under the configuration directory, else relative to the working directory.
std::filesystem::path login_file_path();

bool save_auth(AppState& state, const json::Value& data);
AuthData get_auth(AppState& state);
bool logout(AppState& state);
// Starts xdg-open for an https:// URL or an http:// URL of localhost or 127.0.0.1 (any port);
// any other URL is not opened. Never waits; always true.
bool open_login_url(std::string_view url);
// Whether open_login_url hands the URL on.
bool openable_login_url(std::string_view url);

json::Value auth_value(const AuthData& a);

void register_login_commands(Registry& registry);

}  // namespace hv::app::auth
