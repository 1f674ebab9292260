#pragma once
// Files the daemon writes whole (keys, certificates, tokens, configuration): the content goes to a
// temporary file beside the target, is synced and renamed over it, and the folder is synced, so
// that a reader (or the next start, after a kill at any point) sees the old file or the new one,
// never a part. Blocking.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hv {

// The name of a new temporary file for a rewrite of `name`: ".<name>.tmp-<random digits>".
std::string rewrite_temp_name(std::string_view name);
// True for a name rewrite_temp_name could have given for `name`.
bool is_rewrite_temp_name(std::string_view candidate, std::string_view name);

// Writes `content` as the whole of `path` with `mode` (made exclusively, never through a link;
// a link at `path` is replaced, not followed). On failure the temporary file is removed and
// `path` is as it was.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Removes the temporary files that rewrites of `path` left behind when they were killed (regular
// files of this user, named as rewrite_temp_name names them, in the folder of `path`); how many.
std::size_t remove_rewrite_leftovers(const std::filesystem::path& path);

}  // namespace hv
