#pragma once
// Opening what the scanners read so that a link swapped in by the owner of a home (or anyone
// else) never leads a read elsewhere: a scan root is opened once, a link at a skill location is
// followed only to a place the home's owner controls, everything below a root is opened relative
// to an open directory with O_NOFOLLOW, and a file is read only while it is still the one the
// walk listed. Blocking; no state.
//
//   auto root = safe_open::open_in_home(home, ".claude", safe_open::Want::Directory);
//   safe_open::TreeWalk walk(std::move(*root), root_text, 200'000);
//   while (auto f = walk.next(want)) { auto bytes = safe_open::read_walked(*f, cap); ... }
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace hv::scanner::safe_open {

// The error of a file that is no longer the one the walk listed.
inline constexpr std::string_view kChanged = "file changed since it was listed";
// The error of a link at a skill location whose target the home's owner does not control.
inline constexpr std::string_view kUntrusted = "link leads out of the home's owner's files";

// Where an open file or directory lies, as the kernel names it; empty when it cannot tell.
std::filesystem::path real_path(int fd);

// The rule for a scan location reached through a link, checked on what was opened: it belongs to
// the owner of the opened home or lies inside the home, and no directory that is world-writable
// without the sticky bit stands in the way (the place itself, or a directory above it: from the
// home down when it lies inside the home, else from "/").
bool trusted(int home_fd, int fd);

// What the last component must be: a file to read, a directory to list, either (read as
// found), or only its place (O_PATH: nothing is read, for a type or trust check).
enum class Want { File, Directory, Any, Place };

// Opens `relative` (components; no "..") below the home (the home itself may be a link), one
// component at a time without following a link, except a component that completes one of the
// skill locations: that one may be a link to a place trusted() for the home. The result is
// opened for reading (O_NONBLOCK, O_NOCTTY) as `want` says; an empty `relative` is the home.
Result<UniqueFd> open_in_home(const std::filesystem::path& home, const std::filesystem::path& relative, Want want);

// A scan root named by its caller, links followed: opened for reading only when it is a
// directory or a regular file (anything else is looked at through a path-only descriptor, so
// that a device is never opened).
Result<UniqueFd> open_root(const std::filesystem::path& path);

// `path` under the first home (skill_surface::homes()) that holds it, as open_in_home; a path
// under no home: its directory as named, the last component without following a link.
Result<UniqueFd> open_scanned(const std::filesystem::path& path, Want want);

// A regular file the walk met. `dir_fd` and the texts stay valid until the walk moves on.
struct WalkedFile {
    int dir_fd = -1;          // the directory that lists it
    std::string_view name;    // its name there
    std::string_view path;    // the root's path joined with the names below it
    std::size_t depth = 0;    // 1 for the root's own entries
    struct stat seen {};      // what the listing saw (not following a link)
};

// A depth-first walk below an open directory, each entry before its contents, in directory
// order; links are never followed and unreadable entries are skipped. At most `max_entries`
// entries are met (every name listed counts); one directory is open per level.
class TreeWalk {
public:
    // Whether to enter a directory (its path and the depth of the entries in it).
    using EnterFn = std::function<bool(std::string_view path, std::size_t depth)>;
    // Whether a regular file is wanted (its path, name and depth), before it is looked at.
    using WantFn = std::function<bool(std::string_view path, std::string_view name, std::size_t depth)>;

    TreeWalk(UniqueFd root, std::string root_path, std::size_t max_entries, EnterFn enter, WantFn want);
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // The next wanted regular file; none at the end of the walk, or once more than max_entries
    // entries were met (too_many()).
    const WalkedFile* next();
    bool too_many() const { return too_many_; }

private:
    struct Level;
    std::vector<Level> stack_;
    std::size_t max_entries_;
    std::size_t met_ = 0;
    bool too_many_ = false;
    EnterFn enter_;
    WantFn want_;
    std::string path_;
    WalkedFile current_;
};

// Opens the walked file without following a link and reads it whole (more than `cap` bytes:
// fscache::kTooLarge), only while it is the regular file the walk listed (same device and
// inode; else kChanged). Nothing is opened for a listed size above `cap`.
Result<std::string> read_walked(const WalkedFile& file, std::size_t cap);

}  // namespace hv::scanner::safe_open
