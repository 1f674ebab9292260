#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hv::paths {

std::filesystem::path sys(std::string_view absolute) {
    const char* root = std::getenv("HALVORIN_TEST_ROOT");
    if (root && *root) {
        std::string p(root);
        while (!p.empty() && p.back() == '/') p.pop_back();
        return std::filesystem::path(p + std::string(absolute));
    }
    return std::filesystem::path(absolute);
}

std::optional<std::filesystem::path> test_root() {
    const char* root = std::getenv("HALVORIN_TEST_ROOT");
    if (!root || !*root) return std::nullopt;
    std::string p(root);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return std::filesystem::path(p);
}

bool running_as_root() { return geteuid() == 0; }

std::filesystem::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return std::filesystem::path(t);
    return "/tmp";
}

Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno, "create " + dir.string()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::os(errno, "stat " + dir.string()));
    if (S_ISLNK(st.st_mode)) return fail(dir.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
    if (st.st_uid != geteuid()) return fail(dir.string() + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (::chmod(dir.c_str(), 0700) != 0) return fail(dir.string() + " is writable by other users");
    }
    return dir;
}

}  // namespace hv::paths
