#include "common/cgroup.hpp"

#include <gtest/gtest.h>

namespace {

using hv::cgroup::cgroup2_mount_in;

TEST(Cgroup2Mount, FirstCgroup2LineWithRootSlash) {
    // A hybrid host: cgroup2 below a tmpfs, after the v1 controllers.
    const char* mountinfo =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "40 31 0:38 /sub /mnt/inner rw,relatime shared:5 - cgroup2 cgroup2 rw\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:7 master:1 - cgroup2 cgroup2 rw\n"
        "42 31 0:38 / /second rw,relatime - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(cgroup2_mount_in(mountinfo), std::filesystem::path("/sys/fs/cgroup/unified"));
}

TEST(Cgroup2Mount, EscapesAreDecodedAndOddLinesSkipped) {
    const char* mountinfo =
        "garbage\n"
        "1 2 0:1 / /x rw - cgroup2\n"
        "\n"
        "50 1 0:40 / /run/my\\040cgroup\\134two rw - cgroup2 none rw\n";
    EXPECT_EQ(cgroup2_mount_in(mountinfo), std::filesystem::path("/run/my cgroup\\two"));
}

TEST(Cgroup2Mount, NoneWithoutCgroup2) {
    EXPECT_EQ(cgroup2_mount_in("31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"), std::nullopt);
    EXPECT_EQ(cgroup2_mount_in(""), std::nullopt);
}

}  // namespace
