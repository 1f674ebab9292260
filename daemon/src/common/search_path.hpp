#pragma once
// Finding a program along a search path (PATH's form: directories separated by ':').
#include <optional>
#include <string>
#include <string_view>

namespace hv::search_path {

// How an empty entry of the search path counts: as the working directory (posix_spawnp and the
// shells do so) or not at all.
enum class EmptyEntry { working_directory, skipped };

// True when `file` is a regular file (after symbolic links) this process may execute.
bool is_executable_file(const std::string& file);

// The first "dir/program" of `search` that is an executable regular file, in the order of the
// entries; an empty entry gives "./program" when it counts. `program` is a bare name.
std::optional<std::string> find(std::string_view program, std::string_view search, EmptyEntry empty);

}  // namespace hv::search_path
