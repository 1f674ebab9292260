#include "scanner/safe_open.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"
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

// A directory that nobody but `owner` (and root) may change: theirs, not group- or
// world-writable, sticky or not.
bool so_closed_to_others(int fd, uid_t owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == owner || st.st_uid == 0);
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

// What statx tells of an open descriptor: its inode and the mount it lies on.
struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount = 0;
    bool operator==(const Place&) const = default;
};

std::optional<Place> so_place(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
    if ((sx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return Place{::makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), sx.stx_mnt_id};
}

// The file system type of a mount of this process's own namespace ("proc", "ext4"), from
// /proc/self/mountinfo ("36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw").
std::string so_mount_type(std::uint64_t mount) {
    std::istringstream in(procfs::read_file("/proc/self/mountinfo", std::size_t{64} << 20).value_or(std::string()));
    std::string line;
    const std::string id = std::to_string(mount) + ' ';
    while (std::getline(in, line)) {
        if (!line.starts_with(id)) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) return {};
        const std::size_t from = dash + 3;
        const std::size_t to = line.find(' ', from);
        return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    return {};
}

// procfs, sysfs and devtmpfs hold the kernel's and other processes' state, not a user's files.
bool so_on_kernel_fs(int fd, std::uint64_t mount) {
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return true;
    if (sf.f_type == PROC_SUPER_MAGIC || sf.f_type == SYSFS_MAGIC) return true;
    const std::string type = so_mount_type(mount);
    return type.empty() || type == "proc" || type == "sysfs" || type == "devtmpfs";
}

// Whether the absolute `path`, opened again from "/" one component at a time without following
// a link, is `want`, and no directory on the way from its `check_from`th component on is open to
// all (there anyone could have swapped in what the path reaches).
bool so_rewalk_is(const fs::path& path, const Place& want, std::size_t check_from) {
    if (!path.is_absolute()) return false;
    UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return false;
    const auto parts = so_components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return false;
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (i >= check_from && so_open_to_all(st))) return false;
        UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return false;
        cur = std::move(next);
    }
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0 || S_ISLNK(st.st_mode) || so_open_to_all(st)) return false;
    const auto got = so_place(cur.get());
    return got && *got == want;
}

// What open_in_home knows of the way down to a component.
struct Way {
    int home_fd = -1;
    uid_t owner = 0;            // the home's owner
    bool closed = true;         // the home and the folders below it so far are closed to others
    const fs::path* home = nullptr;
    std::string_view so_far;    // the path below the home up to this component
};

std::string so_link_text(const Way& w) { return utf8::sanitize((*w.home / std::string(w.so_far)).native()); }

Result<UniqueFd> so_refuse(const Way& w, std::string_view reason) {
    log::debug(kLinkNotFollowed, {{"path", so_link_text(w)}, {"reason", reason}});
    return fail(Error(std::string(kUntrusted)));
}

// The target of the link `name` in `dir`, a skill location of the home, as a path-only
// descriptor when the link may be followed (see open_in_home).
Result<UniqueFd> so_follow_location_link(const Way& w, int dir, const std::string& name) {
    struct stat link {};
    if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::os(errno));
    if (link.st_uid != w.owner) return so_refuse(w, "the link is not the home owner's");
    if (!w.closed) return so_refuse(w, "a folder on the way to the link is writable by others");
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    UniqueFd place(static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how)));
    if (!place) {
        const int err = errno;
        if (err == ELOOP || err == ENOSYS || err == EPERM || err == EXDEV)
            return so_refuse(w, err == ELOOP ? "the link leads through a magic link" : "the link cannot be resolved safely");
        return fail(Error::os(err));
    }
    struct stat st {};
    if (::fstat(place.get(), &st) != 0) return fail(Error::os(errno));
    if (st.st_uid != w.owner) return so_refuse(w, "the target is not the home owner's");
    const auto where = so_place(place.get());
    if (!where) return so_refuse(w, "the target's mount cannot be told");
    if (so_on_kernel_fs(place.get(), where->mount)) return so_refuse(w, "the target lies on procfs, sysfs or devtmpfs");
    // Once the walk from "/" has shown the kernel's name true, a target inside the home needs no
    // check of the folders above the home.
    const auto target = so_components(real_path(place.get()));
    const auto home = so_components(real_path(w.home_fd));
    bool inside = !home.empty() && target.size() > home.size();
    for (std::size_t i = 0; inside && i < home.size(); ++i) inside = target[i] == home[i];
    if (!so_rewalk_is(real_path(place.get()), *where, inside ? home.size() + 1 : 0))
        return so_refuse(w, "the target's real path does not lead to it without a link or folder open to all");
    return place;
}

// Opens one component below `dir`. A link is followed only where `location` allows it.
Result<UniqueFd> so_open_component(const Way& w, int dir, const std::string& name, bool last, Want want,
                                   bool location) {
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

    // The link's target is looked at through a path-only descriptor: nothing is opened for
    // reading (a device has no say) until it has been checked.
    auto place = so_follow_location_link(w, dir, name);
    if (!place) return place;
    struct stat st {};
    if (::fstat(place->get(), &st) != 0) return fail(Error::os(errno));
    if (!so_type_fits(st, want, last)) return fail(Error::os(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR));
    if (!last || want == Want::Place) return place;
    // The same inode, opened for reading through the kernel's own name for the descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(place->get());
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

std::optional<std::uint64_t> mount_id(int fd) {
    const auto p = so_place(fd);
    if (!p) return std::nullopt;
    return p->mount;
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
    struct stat home_st {};
    if (::fstat(home_fd.get(), &home_st) != 0) return fail(Error::os(errno));
    Way way;
    way.home_fd = home_fd.get();
    way.owner = home_st.st_uid;
    way.closed = so_closed_to_others(home_fd.get(), way.owner);
    way.home = &home;
    std::string so_far;
    UniqueFd cur;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return fail(Error::os(EINVAL));
        if (!so_far.empty()) so_far += '/';
        so_far += parts[i];
        way.so_far = so_far;
        const int dir = cur ? cur.get() : home_fd.get();
        const bool last = i + 1 == parts.size();
        auto next = so_open_component(way, dir, parts[i], last, want, so_is_skill_location(so_far));
        if (!next) return fail(std::move(next.error()));
        cur = std::move(*next);
        if (!last) way.closed = way.closed && so_closed_to_others(cur.get(), way.owner);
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

bool out_of_room(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// --- the walk

namespace {


// Opens the directory `name` below `dir` without following a link and without leaving the
// mount: the kernel refuses to step onto another mount (RESOLVE_NO_XDEV), so nothing of a file
// system mounted there is touched; where openat2 is missing, the opened directory's mount is
// compared. -1 with errno; EXDEV for another mount.
int so_open_subdir(int dir, const char* name, std::uint64_t mount) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how));
    if (fd < 0 && errno != ENOSYS) return -1;
    if (fd < 0) fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto got = mount_id(fd);
    if (!got || *got != mount) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

}  // namespace

struct TreeWalk::Level {
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir;
    std::size_t path_size = 0;  // the length of the directory's path in path_
};

TreeWalk::TreeWalk(UniqueFd root, std::string root_path, std::size_t max_entries, EnterFn enter, WantFn want,
                   EnteredFn entered)
    : max_entries_(max_entries),
      enter_(std::move(enter)),
      want_(std::move(want)),
      entered_(std::move(entered)),
      path_(std::move(root_path)) {
    if (!root) return;
    const auto mount = mount_id(root.get());
    if (!mount) return;
    mount_ = *mount;
    const int fd = root.get();
    DIR* d = ::fdopendir(fd);
    if (!d) {
        if (out_of_room(errno)) left_out(Incomplete::NoDescriptors);
        return;
    }
    (void)root.release();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    stack_.push_back(Level{std::unique_ptr<DIR, Level::Closer>(d), path_.size()});
    if (entered_) entered_(fd, path_, 0);
}

TreeWalk::~TreeWalk() = default;

void TreeWalk::left_out(Incomplete why) {
    if (incomplete_ == Incomplete::None || why == Incomplete::TooMany) incomplete_ = why;
}

const WalkedFile* TreeWalk::next() {
    while (!stack_.empty() && !too_many()) {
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
            left_out(Incomplete::TooMany);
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
            if (depth + 1 > kMaxWalkDepth) {
                left_out(Incomplete::TooDeep);
                continue;
            }
            const int fd = so_open_subdir(dir_fd, e->d_name, mount_);
            if (fd < 0) {
                if (out_of_room(errno)) left_out(Incomplete::NoDescriptors);
                continue;
            }
            DIR* sub = ::fdopendir(fd);
            if (!sub) {
                if (out_of_room(errno)) left_out(Incomplete::NoDescriptors);
                ::close(fd);
                continue;
            }
            // `level` may move when the stack grows: nothing of it is used after this.
            stack_.push_back(Level{std::unique_ptr<DIR, Level::Closer>(sub), path_.size()});
            if (entered_) entered_(fd, path_, depth);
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
        current_.mount = mount_;
        return &current_;
    }
    return nullptr;
}

Result<std::string> TreeWalk::read(const WalkedFile& file, std::size_t cap) {
    if (static_cast<std::uint64_t>(file.seen.st_size) > cap) return fail(Error(std::string(fscache::kTooLarge)));
    const std::string name(file.name);
    UniqueFd fd(::openat(file.dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (out_of_room(err)) left_out(Incomplete::NoDescriptors);
        return fail(Error::os(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::os(errno));
    const auto mount = mount_id(fd.get());
    if (!S_ISREG(st.st_mode) || st.st_dev != file.seen.st_dev || st.st_ino != file.seen.st_ino || !mount ||
        *mount != file.mount)
        return fail(Error(std::string(kChanged)));
    return fscache::read(fd.get(), cap);
}

std::string_view incomplete_reason(Incomplete why) {
    switch (why) {
        case Incomplete::TooDeep: return kTooDeepReason;
        case Incomplete::NoDescriptors: return kNoDescriptorsReason;
        case Incomplete::None:
        case Incomplete::TooMany: break;
    }
    return {};
}

}  // namespace hv::scanner::safe_open
