#pragma once
// Opening what the scanners read so that a link swapped in by the owner of a home (or anyone
// else) never leads a read elsewhere: a scan root is opened once, a link at a skill location is
// followed only to a place the home's owner controls, everything below a root is opened relative
// to an open directory with O_NOFOLLOW, and a file is read only while it is still the one the
// walk listed. Blocking; no state.
//
//   auto root = safe_open::open_in_home(home, ".claude", safe_open::Want::Directory);
//   safe_open::TreeWalk walk(std::move(*root), root_text, 200'000);
//   while (auto f = walk.next()) { auto bytes = walk.read(*f, cap); ... }
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
// The error of a link at a skill location that is not followed (see open_in_home).
inline constexpr std::string_view kUntrusted = "link leads out of the home's owner's files";
// The DEBUG record of such a link, with the fields `path` and `reason`.
inline constexpr std::string_view kLinkNotFollowed = "Skill location link not followed";

// Where an open file or directory lies, as the kernel names it; empty when it cannot tell.
std::filesystem::path real_path(int fd);

// The mount an open file or directory lies on (statx), or none.
std::optional<std::uint64_t> mount_id(int fd);

// What the last component must be: a file to read, a directory to list, either (read as
// found), or only its place (O_PATH: nothing is read, for a type or trust check).
enum class Want { File, Directory, Any, Place };

// Opens `relative` (components; no "..") below the home (the home itself may be a link), one
// component at a time without following a link, except a component that completes one of the
// skill locations. That one is followed only when all of these hold, else it is refused with
// kUntrusted and one DEBUG kLinkNotFollowed:
// - the link belongs to the home's owner (the owner of the home directory: root for /root);
// - the home and every folder from it down to the link's own belong to that owner (or root) and
//   are neither group- nor world-writable, sticky or not;
// - it resolves without a magic link (openat2 RESOLVE_NO_MAGICLINKS: no /proc/<pid>/root or fd
//   link, so nothing of another mount namespace or of a descriptor of another process);
// - its target belongs to the home's owner and lies on no procfs, sysfs or devtmpfs;
// - the target's real path, walked again from "/" with no link followed, leads to the same
//   device, inode and mount, through no folder open to all (world-writable, not sticky) below
//   the home when it lies inside the home, else from "/"; nor is the target such a folder.
// The result is opened for reading (O_NONBLOCK, O_NOCTTY) as `want` says; an empty `relative`
// is the home.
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
    std::uint64_t mount = 0;  // the walk's mount (the root's)
};

// Folders below a walk's root are entered down to this depth (the root's own entries are at
// depth 1): a walk holds at most this many directories open, whatever the tree.
inline constexpr std::size_t kMaxWalkDepth = 32;

// Why a walk left part of its tree out, beside the rules it always keeps (no link followed, no
// other mount entered, nothing unreadable).
enum class Incomplete {
    None,
    TooMany,        // more than max_entries entries: the walk stopped there
    TooDeep,        // a folder below kMaxWalkDepth levels was not entered
    NoDescriptors,  // an open failed for EMFILE, ENFILE or ENOMEM: that entry was left out
};

// True for the errors of an open that failed for want of descriptors or memory (EMFILE, ENFILE,
// ENOMEM): what it left out is a shortfall to report, not an entry to skip.
bool out_of_room(int err);

// A depth-first walk below an open directory, each entry before its contents, in directory
// order; links are never followed, no directory of another mount is entered (nor a file of one
// read: a bind mount is another mount) and unreadable entries are skipped. At most
// `max_entries` entries are met (every name listed counts), directories are entered at most
// kMaxWalkDepth levels down, and one directory is open per level.
class TreeWalk {
public:
    // Whether to enter a directory (its path and the depth of the entries in it).
    using EnterFn = std::function<bool(std::string_view path, std::size_t depth)>;
    // Whether a regular file is wanted (its path, name and depth), before it is looked at.
    using WantFn = std::function<bool(std::string_view path, std::string_view name, std::size_t depth)>;
    // Told of each directory the walk has opened (the root first, at depth 0): the descriptor
    // stays open until the walk leaves that directory.
    using EnteredFn = std::function<void(int dir_fd, std::string_view path, std::size_t depth)>;

    TreeWalk(UniqueFd root, std::string root_path, std::size_t max_entries, EnterFn enter, WantFn want,
             EnteredFn entered = {});
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // The next wanted regular file; none at the end of the walk, or once more than max_entries
    // entries were met (too_many()).
    const WalkedFile* next();
    bool too_many() const { return incomplete_ == Incomplete::TooMany; }
    // The first reason the walk left something out (TooMany wins: the walk stopped there).
    Incomplete incomplete() const { return incomplete_; }

    // Opens a file this walk met without following a link and reads it whole (more than `cap`
    // bytes: fscache::kTooLarge), only while it is the regular file the walk listed (same device
    // and inode, on the walk's mount; else kChanged). Nothing is opened for a listed size above
    // `cap`. An open that fails for want of descriptors or memory makes the walk incomplete.
    Result<std::string> read(const WalkedFile& file, std::size_t cap);

private:
    struct Level;
    void left_out(Incomplete why);
    std::vector<Level> stack_;
    std::size_t max_entries_;
    std::size_t met_ = 0;
    std::uint64_t mount_ = 0;
    Incomplete incomplete_ = Incomplete::None;
    EnterFn enter_;
    WantFn want_;
    EnteredFn entered_;
    std::string path_;
    WalkedFile current_;
};

// What a walk's incompleteness reads as after "Scan incomplete under <path>: " (empty for None
// and TooMany, which has its own text).
inline constexpr std::string_view kTooDeepReason = "folders nested more than 32 levels deep were not entered";
inline constexpr std::string_view kNoDescriptorsReason = "files or folders left out for want of descriptors or memory";
std::string_view incomplete_reason(Incomplete why);

}  // namespace hv::scanner::safe_open
