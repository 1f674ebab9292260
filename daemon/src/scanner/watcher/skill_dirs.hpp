#pragma once
// Path helpers of the skill watcher.
#include <filesystem>

namespace hv::scanner::watcher {

// True when a path component (of the whole path) is ".git".
bool has_git_component(const std::filesystem::path& p);

}  // namespace hv::scanner::watcher
