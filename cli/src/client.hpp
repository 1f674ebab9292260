#pragma once
// How `hv` reaches the daemon: the HTTP API base and the local socket path.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::cli {

inline constexpr std::string_view kDefaultApi = "http://127.0.0.1:7700";

// HV_API when it is set and valid UTF-8 (unchanged, even when empty), else http://127.0.0.1:7700.
std::string default_api();

// The first that applies: /var/run/halvorin/daemon.sock when something exists there;
// $XDG_RUNTIME_DIR/halvorin/daemon.sock when XDG_RUNTIME_DIR is valid UTF-8 and something exists
// there; halvorin/daemon.sock under the temporary directory.
std::string default_sock();

struct SplitUrl {
    std::string host;  // host and port exactly as written
    std::string path;  // always begins with "/", query included
};

// Drops a leading "http://" (no other scheme is known) and cuts the rest at its first "/".
SplitUrl split_url(std::string_view url);
// "http://" followed by the URL's host; any path is dropped.
std::string api_base(std::string_view url);

// HV_API_TOKEN_FILE when set and valid UTF-8; else .config/halvorin/api-token under HOME when
// HOME is set; else halvorin-cli-api-token in the temporary directory.
std::string token_path();
// 32 bytes of /dev/urandom as 64 lowercase hexadecimal digits.
Result<std::string> generate_token();

}  // namespace hv::cli
