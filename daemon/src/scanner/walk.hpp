#pragma once
// Listing a tree: depth-first, each entry before its contents, never through a link. Each
// directory is opened again by its path: what is read from a listing must be opened through
// safe_open, which follows no link that was swapped in since.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace hv::scanner {

struct WalkOptions {
    // A directory is entered while its level is below this (the root is level 0).
    std::size_t max_depth = SIZE_MAX;
    // Entries named ".git" are neither visited nor entered.
    bool skip_git = false;
};

// Visits the entries below the directory `root` in directory order: `visit(entry, type, level)`
// with the entry's own type (a link is a link). Unreadable entries and directories are skipped;
// one directory is open per level.
template <class Visit>
void walk_tree(const std::filesystem::path& root, WalkOptions options, Visit&& visit) {
    namespace fs = std::filesystem;
    if (options.max_depth == 0) return;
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
            // The rest of this directory cannot be listed.
            stack.pop_back();
            ec.clear();
        }
        if (options.skip_git && entry.path().filename() == ".git") continue;
        const fs::file_type type = entry.symlink_status(ec).type();
        if (ec) {
            ec.clear();
            continue;
        }
        visit(entry, type, level);
        if (type == fs::file_type::directory && level < options.max_depth) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                ec.clear();
                continue;
            }
            stack.push_back(std::move(sub));
        }
    }
}

}  // namespace hv::scanner
