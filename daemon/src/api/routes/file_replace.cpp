#include "api/routes/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/whole_file.hpp"

namespace hv::api::routes {
namespace {

namespace fs = std::filesystem;

// The name every whole-file rewrite of the daemon uses, so that a start finds its leftovers.
std::string temp_name_for(const std::string& name) { return rewrite_temp_name(name); }

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view content, const ReplaceOptions& opt) {
    return replace_file_with(path, [content](int fd) { return write_all(fd, content); }, opt);
}

Result<void> replace_file_with(const fs::path& path, const ContentWriter& write, const ReplaceOptions& opt) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("not a file path: " + path.string());
    if (opt.check_parent) {
        struct stat lst {};
        if (::lstat(parent.c_str(), &lst) != 0) return fail(Error::os(errno, "stat " + parent.string()));
        if (S_ISLNK(lst.st_mode)) return fail(parent.string() + " is a symbolic link");
    }
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (opt.check_parent ? O_NOFOLLOW : 0)));
    if (!dir) return fail(Error::os(errno, "open " + parent.string()));
    if (opt.check_parent) {
        struct stat dst {};
        if (::fstat(dir.get(), &dst) != 0) return fail(Error::os(errno, "stat " + parent.string()));
        if (dst.st_mode & (S_IWGRP | S_IWOTH)) return fail(parent.string() + " is writable by group or others");
    }

    mode_t mode = opt.new_mode;
    bool keep_owner = false;
    struct stat old {};
    if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (!opt.fixed_mode) mode = old.st_mode & 07777;
        if (opt.drop_group_other_write) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        keep_owner = paths::running_as_root();
    }

    std::string tmp;
    UniqueFd file;
    for (int i = 0; i < 16 && !file; ++i) {
        tmp = temp_name_for(name);
        file.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) break;
    }
    if (!file) return fail(Error::os(errno, "create a temporary file in " + parent.string()));

    const char* step = "write";
    bool ok = write(file.get());
    if (ok && keep_owner) {
        step = "chown";
        ok = ::fchown(file.get(), old.st_uid, old.st_gid) == 0;
    }
    if (ok) {
        step = "chmod";
        ok = ::fchmod(file.get(), mode) == 0;  // fchmod is not subject to the umask
    }
    if (ok) {
        step = "sync";
        ok = ::fsync(file.get()) == 0;
    }
    int err = errno;
    if (ok && ::close(file.release()) != 0) {
        ok = false;
        step = "close";
        err = errno;
    }
    if (ok && opt.before_rename) {
        if (auto r = opt.before_rename(); !r) {
            ::unlinkat(dir.get(), tmp.c_str(), 0);
            return fail(std::move(r.error()));
        }
    }
    if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        ok = false;
        step = "rename";
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fail(Error::os(err, std::string(step) + " " + path.string()));
    }
    if (::fsync(dir.get()) != 0) return fail(Error::os(errno, "sync " + parent.string()));
    return {};
}

bool FileIdentity::operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Result<void> make_dirs_0755(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
        return {};
    }
    if (errno != ENOENT) return fail(Error::os(errno, "stat " + dir.string()));
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = make_dirs_0755(dir.parent_path()); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        if (errno == EEXIST) return {};  // made by someone else meanwhile
        return fail(Error::os(errno, "create directory " + dir.string()));
    }
    if (::chmod(dir.c_str(), 0755) != 0) return fail(Error::os(errno, "chmod " + dir.string()));
    return {};
}

Result<void> copy_file_replacing(const fs::path& from, const fs::path& to) {
    UniqueFd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src) return fail(Error::os(errno, "open " + from.string()));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(Error::os(errno, "stat " + from.string()));
    if (!S_ISREG(st.st_mode)) return fail(from.string() + " is not a regular file");
    auto copy = [&](int fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(src.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            if (!write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        }
    };
    ReplaceOptions opt;
    opt.new_mode = st.st_mode & 0777;
    return replace_file_with(to, copy, opt);
}

}  // namespace hv::api::routes
