#include "common/whole_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/fd.hpp"

namespace hv {

namespace fs = std::filesystem;

std::string rewrite_temp_name(std::string_view name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return "." + std::string(name) + ".tmp-" + std::to_string(rng() % 1000000000000ull);
}

bool is_rewrite_temp_name(std::string_view candidate, std::string_view name) {
    const std::string prefix = "." + std::string(name) + ".tmp-";
    return candidate.size() > prefix.size() && candidate.starts_with(prefix);
}

Result<void> write_whole_file(const fs::path& path, std::string_view content, mode_t mode) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("not a file path: " + path.string());
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::os(errno, "open " + parent.string()));
    std::string tmp;
    UniqueFd file;
    for (int i = 0; i < 16 && !file; ++i) {
        tmp = rewrite_temp_name(name);
        file.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) break;
    }
    if (!file) return fail(Error::os(errno, "create a temporary file in " + parent.string()));
    auto abandon = [&](int err, const std::string& what) {
        file.reset();
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fail(Error::os(err, what));
    };
    if (::fchmod(file.get(), mode) != 0) return abandon(errno, "chmod " + (parent / tmp).string());
    if (!write_all(file.get(), content)) return abandon(errno ? errno : EIO, "write " + (parent / tmp).string());
    if (::fsync(file.get()) != 0) return abandon(errno, "sync " + (parent / tmp).string());
    if (::close(file.release()) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fail(Error::os(err, "close " + (parent / tmp).string()));
    }
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fail(Error::os(err, "rename " + (parent / tmp).string() + " to " + path.string()));
    }
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS)
        return fail(Error::os(errno, "sync " + parent.string()));
    return {};
}

std::size_t remove_rewrite_leftovers(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return 0;
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dirfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return 0;
    DIR* d = ::fdopendir(::dup(dirfd.get()));
    if (!d) return 0;
    std::size_t removed = 0;
    while (dirent* e = ::readdir(d)) {
        if (!is_rewrite_temp_name(e->d_name, name)) continue;
        struct stat st {};
        if (::fstatat(dirfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dirfd.get(), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace hv
