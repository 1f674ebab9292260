#pragma once
// The watcher's own helpers: making skill directories safely and walking a watched tree.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace hv::scanner::watcher {

// Makes `relative` (components joined by "/") under `home` where it is missing, one component
// at a time and never through a link: each new directory belongs to the home's owner and has
// mode 0700 (as root; otherwise only a home of the daemon's own user gets any). True when the
// entry can be taken: it exists (or was made) and none of its components is a link; the last
// one may be of any type.
bool ensure_skill_dir(const std::filesystem::path& home, std::string_view relative);

// True when a path component (of the whole path) is ".git".
bool has_git_component(const std::filesystem::path& p);

// Depth-first over the entries below `root` (the root is level 0) in directory order, never
// through a link and never into an entry named ".git"; a directory is entered while its level
// is below `max_depth`. `visit(entry, type, level)` sees every other entry; unreadable entries
// are skipped.
template <class Visit>
void walk_tree(const std::filesystem::path& root, std::size_t max_depth, Visit&& visit) {
    namespace fs = std::filesystem;
    if (max_depth == 0) return;
    std::error_code ec;
    std::vector<fs::directory_iterator> stack;  // stack.size() = the level of the entries listed
    fs::directory_iterator top(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        const std::size_t level = stack.size();
        it.increment(ec);
        if (ec) {
            stack.pop_back();
            ec.clear();
        }
        if (entry.path().filename() == ".git") continue;
        const fs::file_type type = entry.symlink_status(ec).type();
        if (ec) {
            ec.clear();
            continue;
        }
        visit(entry, type, level);
        if (type == fs::file_type::directory && level < max_depth) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                ec.clear();
                continue;
            }
            stack.push_back(std::move(sub));
        }
    }
}

}  // namespace hv::scanner::watcher
