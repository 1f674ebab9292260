#pragma once
// The environment the tests give the real `hv` binary.
#include <string>
#include <vector>

#include "support/temp.hpp"

namespace hv::test {

// HOME as given, nothing else that would find a token or an address.
inline std::vector<std::string> hv_env(const fs::path& home) {
    return {"HOME=" + home.string(), "HV_API_TOKEN", "HV_API_TOKEN_FILE", "HV_API", "XDG_RUNTIME_DIR",
            "TMPDIR=" + home.string()};
}

}  // namespace hv::test
