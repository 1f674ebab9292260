#pragma once
// Whole-file replacement for the files the routes keep under /etc: the new content goes into a
// temporary file beside the target (O_EXCL, O_NOFOLLOW), is synced and renamed over the target,
// and the directory is synced, so a reader sees the old file or the new one, never a part. A
// symbolic link at the target is replaced by the file, never written through.
//
// Blocking: call on the blocking pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/types.h>
#include <time.h>

#include "common/error.hpp"

namespace hv::api::routes {

struct ReplaceOptions {
    // Mode of a file that did not exist (or was not a regular file); an existing regular file
    // keeps its own mode and owner.
    mode_t new_mode = 0644;
    // Every write ends with `new_mode`, the file existing or not (its owner is still kept): for
    // files that hold secrets.
    bool fixed_mode = false;
    // Takes group and other write away from the kept mode too.
    bool drop_group_other_write = false;
    // Refuses a parent directory that is a symbolic link or writable by group or others.
    bool check_parent = false;
    // Runs once the new content is written and synced, just before it replaces the file: what
    // must happen only when the file can be written (an audit entry). An error leaves the file
    // as it was and is the result.
    std::function<Result<void>()> before_rename;
};

// Writes the content into the open temporary file; false (errno set) on failure.
using ContentWriter = std::function<bool(int fd)>;

Result<void> replace_file(const std::filesystem::path& path, std::string_view content, const ReplaceOptions& opt = {});
Result<void> replace_file_with(const std::filesystem::path& path, const ContentWriter& write,
                               const ReplaceOptions& opt = {});

// A regular file as lstat sees it. A writer that replaces or changes the file changes at least one
// of device, inode, size, modification and change time, so a file with the identity it had after
// this process wrote it still holds what was written.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileIdentity& o) const;
};
// The identity of the regular file at `path` (a link is not followed); none for anything else.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Makes the directory and its missing parents; every directory made here is 0755 whatever the
// umask. An existing directory is left as it is.
Result<void> make_dirs_0755(const std::filesystem::path& dir);

// Copies a regular file (not followed when it is a link) to `to` through replace_file_with;
// the copy gets the source's mode.
Result<void> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hv::api::routes
