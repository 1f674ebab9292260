#pragma once
// Making skill directories safely.
#include <filesystem>
#include <string_view>

namespace hv::scanner::watcher {

// Makes `relative` (components joined by "/") under `home` where it is missing, one component
// at a time and never through a link: each new directory belongs to the home's owner and has
// mode 0700 (as root; otherwise only a home of the daemon's own user gets any). True when the
// entry can be taken: it exists (or was made) and none of its components is a link; the last
// one may be of any type.
bool ensure_skill_dir(const std::filesystem::path& home, std::string_view relative);

// True when a path component (of the whole path) is ".git".
bool has_git_component(const std::filesystem::path& p);

}  // namespace hv::scanner::watcher
