// The file at a socket path before a bind: what is stale goes, what is in use or a directory stays
// and is said.
#include "common/socket_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp.hpp"

using namespace hv;
namespace fs = std::filesystem;

namespace {

// A unix socket bound at `path`, listening when `listen` is true; its descriptor.
int bound_socket(const fs::path& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

}  // namespace

TEST(SocketFile, WhatIsAtTheSocketPath) {
    struct Case {
        const char* name;
        std::function<int(const fs::path&)> make;  // a descriptor to close afterwards, or -1
        bool cleared;
        const char* says;  // the end of the error's text
        bool still_there;
    } cases[] = {
        {"nothing", [](const fs::path&) { return -1; }, true, "", false},
        {"a socket left by an earlier run", [](const fs::path& p) { ::close(bound_socket(p, false)); return -1; }, true, "",
         false},
        {"a bound socket nobody accepts on", [](const fs::path& p) { return bound_socket(p, false); }, true, "", false},
        {"a regular file", [](const fs::path& p) { test::write_file(p, "x"); return -1; }, true, "", false},
        {"a link to a file elsewhere",
         [](const fs::path& p) {
             test::write_file(p.string() + ".target", "keep");
             fs::create_symlink(p.string() + ".target", p);
             return -1;
         },
         true, "", false},
        {"a live listener", [](const fs::path& p) { return bound_socket(p, true); }, false, " is in use by another process",
         true},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); return -1; }, false, " is a directory, not a socket",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("hv-sock");
        const fs::path p = dir.path() / "d.sock";
        const int fd = c.make(p);
        auto r = clear_socket_path(p);
        EXPECT_EQ(r.has_value(), c.cleared) << (r ? "" : r.error().to_string());
        if (!r) EXPECT_TRUE(r.error().to_string().ends_with(c.says)) << r.error().to_string();
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st) == 0, c.still_there);
        if (fs::exists(p.string() + ".target")) EXPECT_EQ(test::read_file(p.string() + ".target"), "keep");
        if (fd >= 0) ::close(fd);
    }
}
