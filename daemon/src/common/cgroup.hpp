#pragma once
// Where the cgroup2 hierarchy is mounted. Never assume /sys/fs/cgroup: on hybrid systems that is
// a tmpfs holding the v1 controllers, and cgroup2 sits below it (for example at
// /sys/fs/cgroup/unified).
#include <filesystem>
#include <optional>
#include <string_view>

namespace hv::cgroup {

// The mount point of the first cgroup2 line of /proc/self/mountinfo whose root is "/", or none.
std::optional<std::filesystem::path> cgroup2_mount();

// The same over the text of a mountinfo file. Mount points are decoded from the kernel's octal
// escapes (\040 for a blank, \011, \012, \134).
std::optional<std::filesystem::path> cgroup2_mount_in(std::string_view mountinfo);

}  // namespace hv::cgroup
