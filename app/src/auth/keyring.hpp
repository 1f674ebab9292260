#pragma once
// The sign-in token in the desktop session's keyring (freedesktop Secret Service): one item per
// e-mail address, found by "service" = "halvorin-security" and "username" = the address.
// Every call blocks on the session bus; failures of any kind are reported as false / none.
#include <optional>
#include <string>
#include <string_view>

namespace hv::app::auth {

bool keyring_store(std::string_view email, std::string_view token);
std::optional<std::string> keyring_lookup(std::string_view email);
void keyring_clear(std::string_view email);

}  // namespace hv::app::auth
