#pragma once
// The one place that names fixed system paths and tells root from non-root.
// Tests point the fixed paths at a temporary root with HALVORIN_TEST_ROOT, and can make a
// non-root run look like root's paths the same way; production never sets it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv::paths {

// A fixed absolute system path ("/var/lib/halvorin/..."), under HALVORIN_TEST_ROOT when that is set.
std::filesystem::path sys(std::string_view absolute);

// The value of HALVORIN_TEST_ROOT (trailing "/" removed) when it is set and not empty.
std::optional<std::filesystem::path> test_root();

// True when the effective uid is 0.
bool running_as_root();

// The temporary directory: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir();

// Creates (or accepts) a private directory for this user under a shared directory:
// mode 0700, not a symbolic link, owned by the effective uid, not writable by group or others.
Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace hv::paths
