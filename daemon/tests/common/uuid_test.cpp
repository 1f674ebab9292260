// Random ids: their form, that they do not repeat, and that a forked child does not hand out
// the ids its parent would give next.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "common/digest.hpp"

namespace {

TEST(UuidV4, HasTheVersionFourFormAndDoesNotRepeat) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    // More than one pool's worth of ids, so that refills are crossed too.
    for (int i = 0; i < 200; ++i) {
        const std::string id = hv::digest::uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(UuidV4, ForkedChildGivesOtherIdsThanItsParent) {
    (void)hv::digest::uuid_v4();  // the pool now holds ids the parent has not handed out yet
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::string ids;
        for (int i = 0; i < 4; ++i) ids += hv::digest::uuid_v4();
        const bool ok = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::string from_child;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(from_child.size(), 4u * 36u);
    for (int i = 0; i < 4; ++i) {
        const std::string parent_id = hv::digest::uuid_v4();
        for (int j = 0; j < 4; ++j) EXPECT_NE(from_child.substr(static_cast<size_t>(j) * 36, 36), parent_id);
    }
}

}  // namespace
