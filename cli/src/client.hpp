#pragma once
// How `hv` reaches the daemon: the HTTP API base and the local socket path.
#include <string>

namespace hv::cli {

inline constexpr std::string_view kDefaultApi = "http://127.0.0.1:7700";

// HV_API when it is set and valid UTF-8 (unchanged, even when empty), else http://127.0.0.1:7700.
std::string default_api();

// The first that applies: /var/run/halvorin/daemon.sock when something exists there;
// $XDG_RUNTIME_DIR/halvorin/daemon.sock when XDG_RUNTIME_DIR is valid UTF-8 and something exists
// there; halvorin/daemon.sock under the temporary directory.
std::string default_sock();

}  // namespace hv::cli
