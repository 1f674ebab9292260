#include "scanner/safe_open.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "common/paths.hpp"
#include "fscache/fscache.hpp"
#include "scanner/skill_surface.hpp"

namespace hv::scanner::safe_open {

namespace fs = std::filesystem;

namespace {

// The path's components without empty and "." ones, so "/home/ann/" equals "/home/ann".
std::vector<std::string> so_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == "." || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

// A directory anyone may add, remove or rename entries in.
bool so_open_to_all(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// True when no directory named by the first `from` .. `to` - 1 components of `parts` (each
// joined from "/") is open to all.
bool so_way_is_closed(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string p;
    for (std::size_t i = 0; i < to; ++i) {
        if (i >= from) {
            struct stat st {};
            if (::lstat(p.empty() ? "/" : p.c_str(), &st) != 0 || so_open_to_all(st)) return false;
        }
        p += '/';
        p += parts[i];
    }
    return true;
}

bool so_is_skill_location(std::string_view relative) {
    for (const auto& loc : skill_surface::kSkillLocations)
        if (loc.relative_path == relative) return true;
    return false;
}

int so_last_flags(Want want) {
    switch (want) {
        case Want::Directory: return O_RDONLY | O_DIRECTORY;
        case Want::Place: return O_PATH;
        case Want::File:
        case Want::Any: break;
    }
    // O_NONBLOCK and O_NOCTTY: a FIFO or a terminal neither blocks nor adopts the process.
    return O_RDONLY | O_NONBLOCK | O_NOCTTY;
}

bool so_type_fits(const struct stat& st, Want want, bool last) {
    if (!last || want == Want::Directory) return S_ISDIR(st.st_mode);
    if (want == Want::File) return S_ISREG(st.st_mode);
    return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

// Opens one component below `dir`. A link is followed only where `location` allows it, to a
// directory or regular file trusted for the home.
Result<UniqueFd> so_open_component(int home_fd, int dir, const std::string& name, bool last, Want want, bool location) {
    const int flags = last ? so_last_flags(want) : O_PATH | O_DIRECTORY;
    UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    int err = errno;
    if (fd) {
        // With O_PATH a link is opened itself rather than refused.
        struct stat got {};
        if ((flags & O_PATH) == 0) return fd;
        if (::fstat(fd.get(), &got) != 0) return fail(Error::os(errno));
        if (!S_ISLNK(got.st_mode)) return fd;
        err = ELOOP;
    }
    struct stat own {};
    if (!location || ::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode))
        return fail(Error::os(err));

    // The link itself is looked at through a path-only descriptor: nothing is opened for
    // reading (a device has no say) until its target has been checked.
    UniqueFd place(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
    if (!place) return fail(Error::os(errno));
    struct stat st {};
    if (::fstat(place.get(), &st) != 0) return fail(Error::os(errno));
    if (!so_type_fits(st, want, last)) return fail(Error::os(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR));
    if (!trusted(home_fd, place.get())) return fail(Error(std::string(kUntrusted)));
    if (!last || want == Want::Place) return place;
    // The same inode, opened for reading through the kernel's own name for the descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(place.get());
    UniqueFd opened(::open(self.c_str(), flags | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0) | O_CLOEXEC));
    if (!opened) return fail(Error::os(errno));
    return opened;
}

}  // namespace

fs::path real_path(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return {};
    return p;
}

bool trusted(int home_fd, int fd) {
    struct stat home_st {};
    struct stat st {};
    if (::fstat(home_fd, &home_st) != 0 || ::fstat(fd, &st) != 0) return false;
    if (so_open_to_all(st)) return false;
    const auto rp = so_components(real_path(fd));
    const auto hp = so_components(real_path(home_fd));
    if (rp.empty() || hp.empty()) return false;
    bool inside = rp.size() > hp.size();
    for (std::size_t i = 0; inside && i < hp.size(); ++i) inside = rp[i] == hp[i];
    // Inside the home: whatever the owner, as long as no directory below the home is open to all.
    if (inside) return so_way_is_closed(rp, hp.size() + 1, rp.size());
    return st.st_uid == home_st.st_uid && so_way_is_closed(rp, 0, rp.size());
}

Result<UniqueFd> open_in_home(const fs::path& home, const fs::path& relative, Want want) {
    UniqueFd home_fd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) return fail(Error::os(errno));
    const auto parts = so_components(relative);
    if (parts.empty()) {
        if (want == Want::Place) return home_fd;
        const std::string self = "/proc/self/fd/" + std::to_string(home_fd.get());
        UniqueFd opened(::open(self.c_str(), so_last_flags(want) | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return fail(Error::os(errno));
        return opened;
    }
    std::string so_far;
    UniqueFd cur;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return fail(Error::os(EINVAL));
        if (!so_far.empty()) so_far += '/';
        so_far += parts[i];
        const int dir = cur ? cur.get() : home_fd.get();
        auto next = so_open_component(home_fd.get(), dir, parts[i], i + 1 == parts.size(), want,
                                      so_is_skill_location(so_far));
        if (!next) return fail(std::move(next.error()));
        cur = std::move(*next);
    }
    return cur;
}

Result<UniqueFd> open_root(const fs::path& path) {
    UniqueFd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!place) return fail(Error::os(errno));
    struct stat st {};
    if (::fstat(place.get(), &st) != 0) return fail(Error::os(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(Error(std::string(fscache::kNotRegular)));
    const std::string self = "/proc/self/fd/" + std::to_string(place.get());
    UniqueFd opened(::open(self.c_str(), so_last_flags(Want::Any) | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0) | O_CLOEXEC));
    if (!opened) return fail(Error::os(errno));
    return opened;
}

namespace {

// Whether the path lies under a place where skill_surface::homes() may find its home (so that a
// path elsewhere costs no listing of the homes).
bool so_maybe_in_a_home(const std::vector<std::string>& parts) {
    const auto under = [&](const fs::path& base) {
        const auto bp = so_components(base);
        if (bp.size() >= parts.size()) return false;
        for (std::size_t i = 0; i < bp.size(); ++i)
            if (parts[i] != bp[i]) return false;
        return true;
    };
    const char* home = std::getenv("HOME");
    return under(paths::sys("/home")) || under(paths::sys("/root")) || (home && *home && under(fs::path(home)));
}

}  // namespace

Result<UniqueFd> open_scanned(const fs::path& path, Want want) {
    const auto parts = so_components(path);
    for (const auto& h : so_maybe_in_a_home(parts) ? skill_surface::homes() : std::vector<skill_surface::Home>{}) {
        const auto hp = so_components(h.path);
        if (hp.size() > parts.size()) continue;
        bool under = true;
        for (std::size_t i = 0; under && i < hp.size(); ++i) under = parts[i] == hp[i];
        if (!under) continue;
        fs::path rel;
        for (std::size_t i = hp.size(); i < parts.size(); ++i) rel /= parts[i];
        return open_in_home(h.path, rel, want);
    }
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail(Error::os(EINVAL));
    const fs::path parent = path.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::os(errno));
    UniqueFd fd(::openat(dir.get(), name.c_str(), so_last_flags(want) | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(Error::os(errno));
    return fd;
}

// --- the walk

struct TreeWalk::Level {
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir;
    std::size_t path_size = 0;  // the length of the directory's path in path_
};

TreeWalk::TreeWalk(UniqueFd root, std::string root_path, std::size_t max_entries, EnterFn enter, WantFn want)
    : max_entries_(max_entries), enter_(std::move(enter)), want_(std::move(want)), path_(std::move(root_path)) {
    if (!root) return;
    DIR* d = ::fdopendir(root.get());
    if (!d) return;
    (void)root.release();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    stack_.push_back(Level{std::unique_ptr<DIR, Level::Closer>(d), path_.size()});
}

TreeWalk::~TreeWalk() = default;

const WalkedFile* TreeWalk::next() {
    while (!stack_.empty() && !too_many_) {
        Level& level = stack_.back();
        path_.resize(level.path_size);
        const dirent* e = ::readdir(level.dir.get());
        if (!e) {
            // The end, or the rest of this directory cannot be listed.
            stack_.pop_back();
            continue;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (++met_ > max_entries_) {
            too_many_ = true;
            break;
        }
        const int dir_fd = ::dirfd(level.dir.get());
        unsigned char type = e->d_type;
        struct stat st {};
        bool stated = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            stated = true;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR) continue;
        const std::size_t depth = stack_.size();
        if (path_.empty() || path_.back() != '/') path_.push_back('/');
        path_.append(name);

        if (type == DT_DIR) {
            if (!enter_(path_, depth + 1)) continue;
            const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            DIR* sub = ::fdopendir(fd);
            if (!sub) {
                ::close(fd);
                continue;
            }
            // `level` may move when the stack grows: nothing of it is used after this.
            stack_.push_back(Level{std::unique_ptr<DIR, Level::Closer>(sub), path_.size()});
            continue;
        }
        if (!want_(path_, name, depth)) continue;
        if (!stated && ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // swapped since it was listed
        current_.dir_fd = dir_fd;
        current_.name = std::string_view(path_).substr(path_.size() - name.size());
        current_.path = path_;
        current_.depth = depth;
        current_.seen = st;
        return &current_;
    }
    return nullptr;
}

Result<std::string> read_walked(const WalkedFile& file, std::size_t cap) {
    if (static_cast<std::uint64_t>(file.seen.st_size) > cap) return fail(Error(std::string(fscache::kTooLarge)));
    const std::string name(file.name);
    UniqueFd fd(::openat(file.dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(Error::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::os(errno));
    if (!S_ISREG(st.st_mode) || st.st_dev != file.seen.st_dev || st.st_ino != file.seen.st_ino)
        return fail(Error(std::string(kChanged)));
    return fscache::read(fd.get(), cap);
}

}  // namespace hv::scanner::safe_open
