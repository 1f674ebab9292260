// The live skill watcher: its inotify loop on a thread of its own, the handling of each notice
// and the two scans it runs there.
#include "scanner/watcher/watcher.hpp"

#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/skill_surface.hpp"
#include "scanner/walk.hpp"
#include "scanner/safe_open.hpp"
#include "scanner/watcher/skill_dirs.hpp"

namespace hv::scanner::watcher {

namespace fs = std::filesystem;

namespace {

// The 12 skill directories and the 5 single files of the skill location table.
constexpr std::size_t kSkillDirCount = 12;

std::string wt_text(const fs::path& p) { return utf8::sanitize(p.native()); }

bool wt_is_high(const patterns::PatternFinding& f) {
    return f.severity == patterns::Severity::High || f.severity == patterns::Severity::Critical;
}

// The path's components without empty and "." ones, so that "/home/a/" and "/home//a" are one.
std::string wt_key(const fs::path& p) {
    std::string out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == "." || s == "/") continue;
        out += '/';
        out += s;
    }
    return out.empty() ? std::string("/") : out;
}

// What a name under a home-relative prefix is in the skill location table.
enum class Wanted { Nothing, SkillDir, Prefix, SkillFile };

Wanted wt_wanted(std::string_view rel) {
    for (std::size_t i = 0; i < skill_surface::kSkillLocations.size(); ++i) {
        const std::string_view loc = skill_surface::kSkillLocations[i].relative_path;
        if (loc == rel) return i < kSkillDirCount ? Wanted::SkillDir : Wanted::SkillFile;
        if (i < kSkillDirCount && loc.size() > rel.size() && loc.starts_with(rel) && loc[rel.size()] == '/')
            return Wanted::Prefix;
    }
    return Wanted::Nothing;
}

constexpr std::uint32_t kActOn = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;
constexpr std::uint32_t kDirMask = kActOn | IN_MOVED_FROM | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileMask = kActOn | IN_DONT_FOLLOW;

// File times come from the kernel's coarse clock, which may lag the clock read here by a tick:
// the overflow rescan reaches this far back before the last quiet moment.
constexpr std::chrono::milliseconds kCtimeSlack{50};

}  // namespace

// --- the two scans

namespace {

// The pattern findings of an open file (read whole, at most kMaxScanBytes).
Findings wt_scan_open(int fd, const fs::path& path) {
    auto bytes = fscache::read(fd, kMaxScanBytes);
    if (!bytes) return {};
    const std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
    return patterns::scan_file_patterns(wt_text(path), text);
}

bool wt_has_git(int dir_fd) {
    struct stat st {};
    return ::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string_view wt_last_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The repository scan of an open directory that holds ".git": every file read through the
// walk's open directories.
std::vector<std::pair<fs::path, Findings>> wt_scan_repo(UniqueFd dir_fd, const fs::path& dir) {
    std::vector<std::pair<fs::path, Findings>> out;
    log::warn(kNewGitRepo, {{"path", wt_text(dir)}});
    if (has_git_component(dir)) return out;  // everything below lies inside ".git"
    safe_open::TreeWalk walk(
        std::move(dir_fd), dir.native(), SIZE_MAX,
        [](std::string_view path, std::size_t depth) { return depth <= kWalkDepth && wt_last_name(path) != ".git"; },
        [](std::string_view, std::string_view name, std::size_t) { return name != ".git"; });
    while (const safe_open::WalkedFile* f = walk.next()) {
        auto bytes = walk.read(*f, kMaxScanBytes);
        if (!bytes) continue;
        const std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
        Findings found = patterns::scan_file_patterns(utf8::sanitize(f->path), text);
        if (!found.empty()) out.emplace_back(fs::path(std::string(f->path)), std::move(found));
    }
    return out;
}

}  // namespace

Findings scan_changed_file(const fs::path& path) {
    auto fd = safe_open::open_scanned(path, safe_open::Want::File);
    if (!fd) return {};
    return wt_scan_open(fd->get(), path);
}

std::vector<std::pair<fs::path, Findings>> scan_git_repo_if_new(const fs::path& dir) {
    auto fd = safe_open::open_scanned(dir, safe_open::Want::Directory);
    if (!fd || !wt_has_git(fd->get())) return {};
    return wt_scan_repo(std::move(*fd), dir);
}

// --- the watcher

struct Watcher::Impl {
    enum class Kind { Tree, Guided, File };
    struct Node {
        fs::path path;
        Kind kind;
        std::size_t home;    // index into `homes`
        std::string prefix;  // Guided: the path relative to the home ("" for the home itself)
    };

    int inotify = -1;
    int wake = -1;  // eventfd: stop or pause wanted
    async::Sender<fs::path> queue;
    std::vector<fs::path> homes;
    std::vector<Node> roots;  // what start() watched, for the overflow rescan
    std::unordered_map<int, Node> nodes;
    std::unordered_map<std::string, int> by_path;
    // The skill directories watched at a link's target: their watches outlive the link.
    std::unordered_set<std::string> linked;
    std::thread thread;

    std::atomic<bool> stopping{false};
    std::mutex pause_mu;
    std::condition_variable pause_cv;
    bool pause_wanted = false;
    bool paused = false;

    // When the kernel's queue was last seen empty (every notice before it has been read).
    std::chrono::system_clock::time_point quiet_at{};

    std::atomic<std::uint64_t> notices{0}, files_scanned{0}, files_dropped{0}, repos_dropped{0}, overflows{0},
        watch_failures{0}, watch_count{0};

    ~Impl() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // -- watches

    // Adds (or renews) the watch of one path; the errno on failure. With `opened` (a directory
    // the caller has opened and checked) that directory is watched under `path`.
    int add_watch(const fs::path& path, Kind kind, std::size_t home, std::string prefix, int opened = -1) {
        const std::uint32_t mask = kind == Kind::File ? kFileMask : kDirMask;
        const int wd = opened >= 0 ? ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(opened)).c_str(),
                                                         mask & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW))
                                   : ::inotify_add_watch(inotify, path.c_str(), mask);
        if (wd < 0) return errno;
        auto it = nodes.find(wd);
        if (it != nodes.end()) by_path.erase(wt_key(it->second.path));
        nodes[wd] = Node{path, kind, home, std::move(prefix)};
        by_path[wt_key(path)] = wd;
        watch_count.store(nodes.size(), std::memory_order_relaxed);
        return 0;
    }

    bool watched(const fs::path& path) const { return by_path.contains(wt_key(path)); }

    void forget(int wd) {
        auto it = nodes.find(wd);
        if (it == nodes.end()) return;
        auto p = by_path.find(wt_key(it->second.path));
        if (p != by_path.end() && p->second == wd) by_path.erase(p);
        nodes.erase(it);
        watch_count.store(nodes.size(), std::memory_order_relaxed);
    }

    // A directory moved away: its watches (and those below it) would report stale paths.
    void drop_below(const fs::path& dir) {
        const std::string key = wt_key(dir);
        std::vector<int> gone;
        for (const auto& [wd, n] : nodes) {
            const std::string k = wt_key(n.path);
            if (k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '/')) gone.push_back(wd);
        }
        for (int wd : gone) {
            ::inotify_rm_watch(inotify, wd);
            forget(wd);
        }
    }

    // Watches a directory and every directory below it (never through a link below the root,
    // never inside ".git"). The root's failure is the errno returned; failures below are counted.
    // With `opened`, the root is that open directory (a link's checked target).
    int watch_tree(const fs::path& root, std::size_t home, int opened = -1) {
        const int err = add_watch(root, Kind::Tree, home, {}, opened);
        if (err != 0) return err;
        walk_tree(root, {.skip_git = true}, [&](const fs::directory_entry& e, fs::file_type type, std::size_t) {
            if (type != fs::file_type::directory || watched(e.path())) return;
            if (const int sub = add_watch(e.path(), Kind::Tree, home, {}); sub != 0) {
                watch_failures.fetch_add(1, std::memory_order_relaxed);
                log::debug(kCouldNotWatch, {{"path", wt_text(e.path())}, {"err", Error::os(sub).to_string()}});
            }
        });
        return 0;
    }

    // -- handling

    void offer_file(const fs::path& path) {
        if (queue.try_send(path) == async::TrySend::Full) {
            files_dropped.fetch_add(1, std::memory_order_relaxed);
            log::warn(kQueueFull);
        }
    }

    // Opens a path of a home as the scans do: a link only at a skill location, to the home's
    // owner's files.
    Result<UniqueFd> open_here(const fs::path& path, std::size_t home, safe_open::Want want) const {
        const std::string key = wt_key(path);
        const std::string base = wt_key(homes[home]);
        if (key != base && !(key.size() > base.size() && key.starts_with(base) && (base == "/" || key[base.size()] == '/')))
            return fail(Error::os(EXDEV));
        const std::string rel = key.size() > base.size() ? key.substr(base == "/" ? 1 : base.size() + 1) : std::string();
        return safe_open::open_in_home(homes[home], rel, want);
    }

    void handle_open_file(int fd, const fs::path& path) {
        const Findings findings = wt_scan_open(fd, path);
        files_scanned.fetch_add(1, std::memory_order_relaxed);
        if (!findings.empty()) {
            std::vector<const patterns::PatternFinding*> high;
            for (const auto& f : findings)
                if (wt_is_high(f)) high.push_back(&f);
            const std::string text = wt_text(path);
            if (!high.empty()) {
                log::warn(kFileHigh, {{"path", text}, {"total", findings.size()}, {"high_critical", high.size()}});
                for (const auto* f : high)
                    log::warn(kPatternFinding, {{"rule", f->rule_id},
                                                {"category", f->category},
                                                {"severity", patterns::severity_name(f->severity)},
                                                {"message", f->message}});
            } else {
                log::info(kFileLow, {{"path", text}, {"findings", findings.size()}});
            }
        }
        offer_file(path);
    }

    // A file a walk listed: scanned when it can still be opened as one.
    void handle_file(const fs::path& path, std::size_t home) {
        auto fd = open_here(path, home, safe_open::Want::File);
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        handle_open_file(fd->get(), path);
    }

    // True when the open directory holds a repository (handled then).
    bool handle_repo(UniqueFd dir_fd, const fs::path& dir) {
        if (!wt_has_git(dir_fd.get())) return false;
        const auto hits = wt_scan_repo(std::move(dir_fd), dir);
        if (hits.empty()) return true;
        for (const auto& [file, findings] : hits) {
            const auto high = std::count_if(findings.begin(), findings.end(), wt_is_high);
            if (high > 0) log::warn(kRepoHigh, {{"path", wt_text(file)}, {"findings", static_cast<std::uint64_t>(high)}});
        }
        if (queue.try_send(dir) == async::TrySend::Full) repos_dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    bool handle_repo(const fs::path& dir, std::size_t home) {
        auto fd = open_here(dir, home, safe_open::Want::Directory);
        return fd && handle_repo(std::move(*fd), dir);
    }

    // A changed path of a home: a file is scanned, a directory checked for a repository. It is
    // opened once, never through a link but one at a skill location that stays with the home's
    // owner.
    void handle_path(const fs::path& path, std::size_t home) {
        auto fd = open_here(path, home, safe_open::Want::Any);
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) handle_repo(std::move(*fd), path);
        else if (S_ISREG(st.st_mode)) handle_open_file(fd->get(), path);
    }

    // A directory that has just come under a tree watch (made, moved or copied in).
    void handle_new_dir(const fs::path& dir, std::size_t home) {
        if (watched(dir)) {
            handle_repo(dir, home);
            return;
        }
        if (const int err = watch_tree(dir, home); err != 0) {
            watch_failures.fetch_add(1, std::memory_order_relaxed);
            log::debug(kCouldNotWatch, {{"path", wt_text(dir)}, {"err", Error::os(err).to_string()}});
        }
        if (handle_repo(dir, home)) return;
        // Its files were there before the watch: handle them as created.
        walk_tree(dir, {.max_depth = kWalkDepth, .skip_git = true}, [&](const fs::directory_entry& e, fs::file_type type, std::size_t) {
            if (type == fs::file_type::regular) handle_file(e.path(), home);
        });
    }

    // A skill directory that is a link: watched at its target when that is a directory the home's
    // owner controls (safe_open::trusted), under the link's own path; whatever was watched under
    // that path before is dropped first.
    void watch_link_location(const fs::path& link, std::size_t home) {
        drop_below(link);
        linked.erase(wt_key(link));
        auto fd = open_here(link, home, safe_open::Want::Directory);
        if (!fd) return;
        linked.insert(wt_key(link));
        if (const int err = watch_tree(link, home, fd->get()); err != 0) {
            watch_failures.fetch_add(1, std::memory_order_relaxed);
            log::debug(kCouldNotWatch, {{"path", wt_text(link)}, {"err", Error::os(err).to_string()}});
            return;
        }
        if (handle_repo(link, home)) return;
        walk_tree(link, {.max_depth = kWalkDepth, .skip_git = true}, [&](const fs::directory_entry& e, fs::file_type type, std::size_t) {
            if (type == fs::file_type::regular) handle_file(e.path(), home);
        });
    }

    // A skill directory that was a link and is now a directory of its own: the watches of the
    // link's old target go.
    void forget_link(const fs::path& path) {
        if (linked.erase(wt_key(path)) > 0) drop_below(path);
    }

    // Whether the path of a home is one of its 12 skill directories.
    bool is_skill_dir(const fs::path& path, std::size_t home) const {
        const std::string key = wt_key(path);
        const std::string base = wt_key(homes[home]);
        if (!(key.size() > base.size() + 1 && key.starts_with(base) && key[base.size()] == '/')) return false;
        return wt_wanted(key.substr(base.size() + 1)) == Wanted::SkillDir;
    }

    // A name that appeared in a guided directory (the home, or a directory on the way to a skill
    // directory).
    void handle_guided(const Node& node, const std::string& name, const fs::path& path) {
        const std::string rel = node.prefix.empty() ? name : node.prefix + "/" + name;
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(path, ec);
        if (ec) return;
        switch (wt_wanted(rel)) {
            case Wanted::Nothing: return;
            case Wanted::SkillFile: handle_path(path, node.home); return;
            case Wanted::SkillDir:
                if (fs::is_directory(own)) {
                    forget_link(path);
                    handle_new_dir(path, node.home);
                } else if (fs::is_symlink(own)) {
                    watch_link_location(path, node.home);
                }
                return;
            case Wanted::Prefix:
                if (fs::is_directory(own)) watch_guided(path, node.home, rel);
                return;
        }
    }

    // Watches a directory on the way to skill directories and takes those already in it.
    void watch_guided(const fs::path& dir, std::size_t home, const std::string& rel) {
        if (!watched(dir)) {
            if (const int err = add_watch(dir, Kind::Guided, home, rel); err != 0) {
                watch_failures.fetch_add(1, std::memory_order_relaxed);
                log::debug(kCouldNotWatch, {{"path", wt_text(dir)}, {"err", Error::os(err).to_string()}});
                return;
            }
        }
        const int wd = by_path[wt_key(dir)];
        const Node node = nodes[wd];
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view lp = skill_surface::kSkillLocations[i].relative_path;
            std::string_view rest;
            if (rel.empty()) rest = lp;
            else if (lp.size() > rel.size() && lp.starts_with(rel) && lp[rel.size()] == '/') rest = lp.substr(rel.size() + 1);
            else continue;
            const std::string child(rest.substr(0, rest.find('/')));
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(dir / child, ec))) continue;
            // A directory further on the way is looked into again; a skill directory only when unwatched.
            const std::string child_rel = rel.empty() ? child : rel + "/" + child;
            if (wt_wanted(child_rel) == Wanted::Prefix || !watched(dir / child)) handle_guided(node, child, dir / child);
        }
    }

    void handle_event(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            rescan();
            return;
        }
        if (ev.mask & IN_IGNORED) {
            forget(ev.wd);
            return;
        }
        auto it = nodes.find(ev.wd);
        if (it == nodes.end()) return;
        const Node node = it->second;  // a copy: handling may change the table
        const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
        const fs::path path = name.empty() ? node.path : node.path / name;
        if ((ev.mask & IN_MOVED_FROM) && (ev.mask & IN_ISDIR)) {
            drop_below(path);
            return;
        }
        if (!(ev.mask & kActOn)) return;
        notices.fetch_add(1, std::memory_order_relaxed);
        switch (node.kind) {
            case Kind::File: handle_path(node.path, node.home); return;
            case Kind::Guided:
                if (!name.empty()) handle_guided(node, name, path);
                return;
            case Kind::Tree: break;
        }
        if (name.empty()) return;  // the watched directory itself changed
        if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            if (name == ".git") return;
            if (is_skill_dir(path, node.home)) forget_link(path);
            handle_new_dir(path, node.home);
            return;
        }
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && is_skill_dir(path, node.home)) {
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(path, ec))) {
                watch_link_location(path, node.home);
                return;
            }
        }
        handle_path(path, node.home);
    }

    // After the kernel dropped notices: watch what is missing again and handle every file that
    // changed since the queue was last seen empty.
    void rescan() {
        overflows.fetch_add(1, std::memory_order_relaxed);
        log::warn(kOverflow);
        const auto since = quiet_at - kCtimeSlack;
        const auto changed_since = [&](const fs::path& p) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return false;
            const auto ctime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
            return ctime >= since;
        };
        const std::vector<Node> start_roots = roots;
        for (const Node& root : start_roots) {
            std::error_code ec;
            switch (root.kind) {
                case Kind::File:
                    if (!watched(root.path)) add_watch(root.path, Kind::File, root.home, {});
                    if (changed_since(root.path)) handle_path(root.path, root.home);
                    break;
                case Kind::Guided:
                    watch_guided(root.path, root.home, root.prefix);
                    for (std::size_t i = kSkillDirCount; i < skill_surface::kSkillLocations.size(); ++i) {
                        const fs::path f = root.path / skill_surface::kSkillLocations[i].relative_path;
                        if (fs::exists(fs::symlink_status(f, ec)) && changed_since(f)) handle_path(f, root.home);
                    }
                    break;
                case Kind::Tree: {
                    const fs::file_status own = fs::symlink_status(root.path, ec);
                    if (fs::is_symlink(own) && !watched(root.path)) {
                        watch_link_location(root.path, root.home);
                        break;
                    }
                    if (!fs::is_directory(own) && !fs::is_symlink(own)) break;
                    if (!watched(root.path)) add_watch(root.path, Kind::Tree, root.home, {});
                    std::vector<fs::path> files;
                    walk_tree(root.path, {.skip_git = true}, [&](const fs::directory_entry& e, fs::file_type type, std::size_t) {
                        if (type == fs::file_type::directory) {
                            if (!watched(e.path()) && add_watch(e.path(), Kind::Tree, root.home, {}) != 0)
                                watch_failures.fetch_add(1, std::memory_order_relaxed);
                        } else if (changed_since(e.path())) {
                            files.push_back(e.path());
                        }
                    });
                    for (const auto& f : files) handle_path(f, root.home);
                    break;
                }
            }
        }
    }

    // -- the loop

    void hold_while_paused() {
        std::unique_lock lk(pause_mu);
        if (!pause_wanted) return;
        paused = true;
        pause_cv.notify_all();
        pause_cv.wait(lk, [&] { return !pause_wanted || stopping.load(); });
        paused = false;
    }

    void run() {
        async::name_this_thread("hv-skillwatch");
        alignas(inotify_event) static thread_local std::array<char, 64 * 1024> buf;
        while (!stopping.load()) {
            hold_while_paused();
            if (stopping.load()) break;
            const auto before = std::chrono::system_clock::now();
            const ssize_t n = ::read(inotify, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    quiet_at = before;
                    wait_readable();
                    continue;
                }
                log::warn(kNotifyError, {{"err", Error::os(errno).to_string()}});
                wait_readable();
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                handle_event(*ev);
                if (stopping.load()) return;
            }
        }
    }

    // Until inotify has something, or the owner wants the thread.
    void wait_readable() {
        pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(wake, &v, sizeof v);
        }
    }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
    impl_->stopping.store(true);
    {
        std::lock_guard lk(impl_->pause_mu);
        impl_->pause_cv.notify_all();
    }
    impl_->poke();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->queue.reset();
}

WatcherStats Watcher::stats() const {
    const auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return {get(impl_->notices),       get(impl_->files_scanned), get(impl_->files_dropped), get(impl_->repos_dropped),
            get(impl_->overflows),     get(impl_->watch_failures), get(impl_->watch_count)};
}

void Watcher::pause() {
    std::unique_lock lk(impl_->pause_mu);
    impl_->pause_wanted = true;
    impl_->poke();
    impl_->pause_cv.wait(lk, [&] { return impl_->paused || !impl_->thread.joinable(); });
}

void Watcher::resume() {
    std::lock_guard lk(impl_->pause_mu);
    impl_->pause_wanted = false;
    impl_->pause_cv.notify_all();
}

Result<Started> start(async::Executor ex, std::size_t capacity) {
    if (capacity == 0) return fail("the skill queue needs room for at least one path");
    auto impl = std::make_unique<Watcher::Impl>();
    impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify < 0) return fail(Error::os(errno, "inotify_init1"));
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) return fail(Error::os(errno, "eventfd"));
    impl->quiet_at = std::chrono::system_clock::now();

    // The watch list: per home the skill directories it has, in table order, then the home. None
    // is made: one that appears later is found through the home's watch.
    struct Entry {
        Watcher::Impl::Node node;
        fs::path target;  // a skill directory that is a link: where it leads
    };
    std::vector<Entry> list;
    std::vector<std::string> keys;
    const auto take = [&](Entry e) {
        std::string key = wt_key(e.node.path);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
        keys.push_back(std::move(key));
        list.push_back(std::move(e));
    };
    for (const auto& h : skill_surface::homes()) {
        const std::size_t home = impl->homes.size();
        impl->homes.push_back(h.path);
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view rel = skill_surface::kSkillLocations[i].relative_path;
            const fs::path p = h.path / rel;
            // Reached without following a link on the way; a link here only to the owner's files.
            auto fd = safe_open::open_in_home(h.path, rel, safe_open::Want::Place);
            if (!fd) continue;
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) continue;
            std::error_code ec;
            const bool link = fs::is_symlink(fs::symlink_status(p, ec));
            if (link && !S_ISDIR(st.st_mode)) continue;
            // An entry of another type is taken as it is (a file watched for itself).
            take({{p, S_ISDIR(st.st_mode) ? Watcher::Impl::Kind::Tree : Watcher::Impl::Kind::File, home, {}},
                  link ? safe_open::real_path(fd->get()) : fs::path()});
        }
        std::error_code ec;
        if (fs::is_directory(h.path, ec)) take({{h.path, Watcher::Impl::Kind::Guided, home, {}}, {}});
    }

    for (const auto& e : list) {
        const auto& n = e.node;
        if (e.target.empty())
            log::info(kWatching, {{"path", wt_text(n.path)}});
        else
            log::info(kWatching, {{"path", wt_text(n.path)}, {"target", wt_text(e.target)}});
        int err = 0;
        switch (n.kind) {
            case Watcher::Impl::Kind::Tree:
                if (e.target.empty()) {
                    err = impl->watch_tree(n.path, n.home);
                } else if (auto fd = impl->open_here(n.path, n.home, safe_open::Want::Directory)) {
                    impl->linked.insert(wt_key(n.path));
                    err = impl->watch_tree(n.path, n.home, fd->get());
                } else {
                    err = EACCES;
                }
                break;
            case Watcher::Impl::Kind::File: err = impl->add_watch(n.path, n.kind, n.home, {}); break;
            case Watcher::Impl::Kind::Guided: err = impl->add_watch(n.path, n.kind, n.home, n.prefix); break;
        }
        if (err != 0) log::warn(kCouldNotWatch, {{"path", wt_text(n.path)}, {"err", Error::os(err).to_string()}});
    }
    // The directories on the way to deeper skill directories (.cursor, .codeium, .config), so
    // that those are found when they are made.
    for (const auto& e : list) {
        const auto& n = e.node;
        if (n.kind != Watcher::Impl::Kind::Guided) continue;
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view rel = skill_surface::kSkillLocations[i].relative_path;
            const std::size_t slash = rel.find('/');
            if (slash == std::string_view::npos) continue;
            const std::string first(rel.substr(0, slash));
            if (wt_wanted(first) != Wanted::Prefix) continue;
            const fs::path p = n.path / first;
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(p, ec)) && !impl->watched(p))
                impl->add_watch(p, Watcher::Impl::Kind::Guided, n.home, first);
        }
    }
    for (auto& e : list) impl->roots.push_back(std::move(e.node));

    auto [tx, rx] = async::make_queue<fs::path>(std::move(ex), capacity);
    impl->queue = std::move(tx);
    Watcher::Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return Started{std::make_unique<Watcher>(std::move(impl)), std::move(rx)};
}

}  // namespace hv::scanner::watcher
