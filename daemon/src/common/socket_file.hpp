#pragma once
// The file at a path where a unix socket is about to be bound.
#include <filesystem>

#include "common/error.hpp"

namespace hv {

// Makes way for binding a listening socket at `path`: nothing there is fine; a socket that
// nothing accepts on (a connection is refused) and any other file that is not a directory are
// removed. A socket that takes a connection is in use and stays ("<path> is in use by another
// process"); a directory is refused ("<path> is a directory, not a socket"). The path's own
// link, if it is one, is removed, never followed.
Result<void> clear_socket_path(const std::filesystem::path& path);

}  // namespace hv
