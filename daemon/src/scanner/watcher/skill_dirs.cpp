#include "scanner/watcher/skill_dirs.hpp"

namespace hv::scanner::watcher {

bool has_git_component(const std::filesystem::path& p) {
    for (const auto& c : p)
        if (c == ".git") return true;
    return false;
}

}  // namespace hv::scanner::watcher
