// The live skill watcher: its inotify loop on a thread of its own, the handling of each notice
// and the two scans it runs there.
#include "common/guarded.hpp"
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
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/skill_surface.hpp"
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

// The entries one walk of the watcher meets at most (as the scans' walks).
constexpr std::size_t kMaxWalkEntries = 200'000;
// Changed files the scan thread remembers, to skip those unchanged since their last scan.
constexpr std::size_t kMaxRememberedFiles = 65'536;
// A WARN held back by its bound comes at most this often.
constexpr std::chrono::seconds kWarnInterval{60};
// A file that reads as it read at its last report within this long is not reported again: a
// file swapped or rewritten in a loop with the same bytes costs no log line and no hand-over.
constexpr std::chrono::seconds kRepeatWindow{60};

std::chrono::system_clock::time_point wt_ctime(const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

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

namespace {

using Clock = std::chrono::steady_clock;

// A WARN written at most once a minute: the events between two lines are counted, and the next
// line carries their number.
class ThrottledWarn {
public:
    // Counts one event; its number of events (this one included) when a line is due now.
    std::optional<std::uint64_t> note(Clock::time_point now) {
        ++unsaid_;
        return due(now);
    }
    // The number of unsaid events when a line is due now.
    std::optional<std::uint64_t> due(Clock::time_point now) {
        if (unsaid_ == 0 || (written_ && now - last_ < kWarnInterval)) return std::nullopt;
        written_ = true;
        last_ = now;
        return std::exchange(unsaid_, 0);
    }
    // When the next line is due, if events wait for one.
    std::optional<Clock::time_point> next_due() const {
        if (unsaid_ == 0) return std::nullopt;
        return last_ + kWarnInterval;
    }

private:
    Clock::time_point last_{};
    bool written_ = false;
    std::uint64_t unsaid_ = 0;
};

// What a file was when it was last scanned: one unchanged since is not scanned again.
struct FileFacts {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const FileFacts& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileFacts wt_facts(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// What a file held when it was last reported, and when.
struct Reported {
    std::array<std::uint8_t, 32> digest{};
    std::chrono::steady_clock::time_point at{};
};

// What the notify thread hands to the scan thread.
struct Job {
    enum class Kind : char {
        File = 'f',    // a changed path: scanned when it is a regular file, checked for a repository when a directory
        Repo = 'r',    // a directory: checked for a repository
        NewDir = 'n',  // a directory that came under a watch: a repository, or its files at most 5 levels down
        Rescan = 's',  // after an overflow: every file of the watched places changed since `since`
    };
    Kind kind = Kind::File;
    fs::path path;
    std::size_t home = 0;
    std::chrono::system_clock::time_point since{};
};

std::string wt_job_key(const Job& j) { return std::string(1, static_cast<char>(j.kind)) + wt_key(j.path); }

}  // namespace

struct Watcher::Impl {
    enum class Kind { Tree, Guided, File };
    // What add_watch_fd answers for a home at kMaxWatchesPerHome (no errno: not a failure).
    static constexpr int kAtHomeBound = -1;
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
    std::thread thread;       // the notify thread: reads inotify, keeps the watches, queues jobs
    std::thread scan_thread;  // reads and scans what the jobs name

    // Watches per home (read by other threads for figures), and the homes that have reached
    // their bound (WARNed once each).
    std::deque<std::atomic<std::size_t>> home_watches;
    std::vector<bool> home_full, home_warned;
    ThrottledWarn watch_failure_warn;
    ThrottledWarn job_drop_warn;
    ThrottledWarn file_drop_warn;  // the scan thread's

    std::atomic<bool> stopping{false};
    std::mutex pause_mu;
    std::condition_variable pause_cv;
    bool pause_wanted = false;
    bool paused = false;

    // The jobs waiting for the scan thread, each path at most once per kind.
    std::mutex jobs_mu;
    std::condition_variable jobs_cv;
    std::deque<Job> jobs;
    std::unordered_set<std::string> queued;
    // Per home: the jobs waiting, and the scans it may start now (refilled over time).
    struct HomePace {
        std::size_t queued = 0;
        double tokens = kScanBurstPerHome;
        Clock::time_point refilled = Clock::now();
    };
    std::vector<HomePace> paces;  // by home; a job of no home (an overflow rescan) is not paced
    // The scan thread's own: what each file was at its last scan.
    std::unordered_map<std::string, FileFacts> last_scanned;
    // The scan thread's own: what each file held at its last report.
    std::unordered_map<std::string, Reported> last_reported;

    // When the kernel's queue was last seen empty (every notice before it has been read).
    std::chrono::system_clock::time_point quiet_at{};

    std::atomic<std::uint64_t> notices{0}, files_scanned{0}, files_dropped{0}, repos_dropped{0}, overflows{0},
        watch_failures{0}, watch_count{0}, jobs_merged{0}, jobs_dropped{0}, unchanged_skipped{0}, repeats_folded{0};

    ~Impl() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // -- jobs (notify thread → scan thread)

    void offer_job(Job job) {
        std::string key = wt_job_key(job);
        {
            std::lock_guard lk(jobs_mu);
            if (queued.contains(key)) {
                jobs_merged.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            HomePace* pace = pace_of(job);
            if (jobs.size() >= kMaxQueuedScans || (pace && pace->queued >= kMaxQueuedScansPerHome)) {
                jobs_dropped.fetch_add(1, std::memory_order_relaxed);
            } else {
                if (pace) ++pace->queued;
                queued.insert(std::move(key));
                jobs.push_back(std::move(job));
                jobs_cv.notify_one();
                return;
            }
        }
        if (auto n = job_drop_warn.note(Clock::now()))
            log::warn(kScansDropped, {{"dropped", *n}, {"limit", kMaxQueuedScans}});
    }

    // The pace of a job's home (jobs_mu held); none for a job of no home.
    HomePace* pace_of(const Job& job) {
        if (job.kind == Job::Kind::Rescan || job.home >= paces.size()) return nullptr;
        return &paces[job.home];
    }

    // The oldest job whose home may start a scan now; else waits for a job or for a home's next
    // scan to be due.
    std::optional<Job> take_job() {
        std::unique_lock lk(jobs_mu);
        for (;;) {
            if (stopping.load()) return std::nullopt;
            const auto now = Clock::now();
            std::optional<Clock::time_point> next_due;
            for (auto it = jobs.begin(); it != jobs.end(); ++it) {
                HomePace* pace = pace_of(*it);
                if (pace) {
                    const double elapsed = std::chrono::duration<double>(now - pace->refilled).count();
                    pace->tokens = std::min(kScanBurstPerHome, pace->tokens + elapsed * kScansPerSecondPerHome);
                    pace->refilled = now;
                    if (pace->tokens < 1) {
                        const auto due = now + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>((1 - pace->tokens) / kScansPerSecondPerHome));
                        next_due = next_due ? std::min(*next_due, due) : due;
                        continue;
                    }
                    pace->tokens -= 1;
                    --pace->queued;
                }
                Job j = std::move(*it);
                jobs.erase(it);
                queued.erase(wt_job_key(j));
                return j;
            }
            if (next_due)
                jobs_cv.wait_until(lk, *next_due);
            else
                jobs_cv.wait(lk, [&] { return stopping.load() || !jobs.empty(); });
        }
    }

    // -- watches

    // A watch that could not be added (below a watch-list entry): counted, and a WARN at most
    // once a minute.
    void watch_failed(const fs::path& path, std::string_view err) {
        watch_failures.fetch_add(1, std::memory_order_relaxed);
        if (auto n = watch_failure_warn.note(Clock::now()))
            log::warn(kCouldNotWatch, {{"path", wt_text(path)}, {"err", err}, {"failures", *n}});
    }

    // Adds (or renews) the watch of the open directory or file `opened` under `path`; the errno
    // on failure, or kAtHomeBound once the home has its bound of watches (said once per home;
    // the kernel's own ENOSPC, its system-wide bound, is a watch failure like any other).
    int add_watch_fd(int opened, const fs::path& path, Kind kind, std::size_t home, std::string prefix) {
        const auto it_path = by_path.find(wt_key(path));
        const int old_wd = it_path != by_path.end() ? it_path->second : -1;
        if (old_wd < 0 && home_watches[home].load(std::memory_order_relaxed) >= kMaxWatchesPerHome) {
            home_full[home] = true;
            if (!home_warned[home]) {
                home_warned[home] = true;
                log::warn(kHomeWatchLimit, {{"home", wt_text(homes[home])}, {"limit", kMaxWatchesPerHome}});
            }
            return kAtHomeBound;
        }
        const std::uint32_t mask = (kind == Kind::File ? kFileMask : kDirMask) & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(opened)).c_str(), mask);
        if (wd < 0) return errno;
        auto it = nodes.find(wd);
        if (it != nodes.end()) {
            by_path.erase(wt_key(it->second.path));
            home_watches[it->second.home].fetch_sub(1, std::memory_order_relaxed);
        }
        if (old_wd >= 0 && old_wd != wd) {
            // The path now names another directory: the old one's watch goes.
            ::inotify_rm_watch(inotify, old_wd);
            forget(old_wd);
        }
        nodes[wd] = Node{path, kind, home, std::move(prefix)};
        by_path[wt_key(path)] = wd;
        home_watches[home].fetch_add(1, std::memory_order_relaxed);
        watch_count.store(nodes.size(), std::memory_order_relaxed);
        return 0;
    }

    // The same for a path of a home, opened as the scans open it (never through a link but one at
    // a skill location that stays with the home's owner).
    int add_watch(const fs::path& path, Kind kind, std::size_t home, std::string prefix) {
        auto fd = open_here(path, home, kind == Kind::File ? safe_open::Want::Place : safe_open::Want::Directory);
        if (!fd) return (fd.error().os_code() != 0 ? fd.error().os_code() : EACCES);
        if (kind != Kind::File) {
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
        }
        return add_watch_fd(fd->get(), path, kind, home, std::move(prefix));
    }

    bool watched(const fs::path& path) const { return by_path.contains(wt_key(path)); }

    void forget(int wd) {
        auto it = nodes.find(wd);
        if (it == nodes.end()) return;
        auto p = by_path.find(wt_key(it->second.path));
        if (p != by_path.end() && p->second == wd) by_path.erase(p);
        // Below its bound again, the home's new folders are watched again.
        if (home_watches[it->second.home].fetch_sub(1, std::memory_order_relaxed) <= kMaxWatchesPerHome)
            home_full[it->second.home] = false;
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

    // Watches the open directory `dir_fd` under `root` and every directory below it, each opened
    // from its parent's descriptor (no link followed, no other mount, never inside ".git", at
    // most 32 levels at a time, at most kMaxWatchesPerHome for the home). The root's failure is
    // the errno returned; those below are watch failures.
    int watch_tree(UniqueFd dir_fd, const fs::path& root, std::size_t home) {
        const int err = add_watch_fd(dir_fd.get(), root, Kind::Tree, home, {});
        if (err != 0) return err;
        safe_open::TreeWalk walk(
            std::move(dir_fd), root.native(), kMaxWalkEntries,
            [this, home](std::string_view path, std::size_t) {
                return wt_last_name(path) != ".git" && !home_full[home];
            },
            [](std::string_view, std::string_view, std::size_t) { return false; },
            [this, home](int fd, std::string_view path, std::size_t depth) {
                if (depth == 0) return;
                const fs::path p{std::string(path)};
                if (watched(p)) return;
                if (const int sub = add_watch_fd(fd, p, Kind::Tree, home, {}); sub != 0 && sub != kAtHomeBound)
                    watch_failed(p, Error::os(sub).to_string());
            });
        while (walk.next()) {
        }
        if (walk.incomplete() != safe_open::Incomplete::None)
            watch_failed(root, walk.too_many() ? std::string_view("too many entries")
                                               : safe_open::incomplete_reason(walk.incomplete()));
        return 0;
    }

    int watch_tree(const fs::path& root, std::size_t home) {
        auto fd = open_here(root, home, safe_open::Want::Directory);
        if (!fd) return (fd.error().os_code() != 0 ? fd.error().os_code() : EACCES);
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
        return watch_tree(std::move(*fd), root, home);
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

    // -- the scan thread

    void offer_file(const fs::path& path) {
        if (queue.try_send(path) == async::TrySend::Full) {
            files_dropped.fetch_add(1, std::memory_order_relaxed);
            if (auto n = file_drop_warn.note(Clock::now())) log::warn(kQueueFull, {{"dropped", *n}});
        }
    }

    // True when the file holds what it held at its last report, with the same owner and mode,
    // within kRepeatWindow: nothing new to say. Otherwise this read is remembered as the file's
    // last report.
    bool repeats_last_report(const fs::path& path, const struct stat& st, std::string_view bytes) {
        const auto now = Clock::now();
        const auto content = digest::blake3(bytes);
        std::string facts(reinterpret_cast<const char*>(content.data()), content.size());
        for (const auto v : {std::uint64_t{st.st_mode}, std::uint64_t{st.st_uid}, std::uint64_t{st.st_gid}})
            facts.append(reinterpret_cast<const char*>(&v), sizeof v);
        const auto digest = digest::blake3(facts);
        std::string key = wt_key(path);
        auto it = last_reported.find(key);
        if (it != last_reported.end() && it->second.digest == digest && now - it->second.at < kRepeatWindow) {
            repeats_folded.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (it != last_reported.end()) {
            it->second = {digest, now};
        } else {
            if (last_reported.size() >= kMaxRememberedFiles) last_reported.clear();
            last_reported.emplace(std::move(key), Reported{digest, now});
        }
        return false;
    }

    // Scans the bytes of a changed file, logs what it found and queues its path.
    void report_file(const fs::path& path, const struct stat& st, Result<std::string> bytes) {
        if (auto n = file_drop_warn.due(Clock::now())) log::warn(kQueueFull, {{"dropped", *n}});
        if (bytes && repeats_last_report(path, st, *bytes)) return;
        Findings findings;
        if (bytes) {
            const std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
            findings = patterns::scan_file_patterns(wt_text(path), text);
        }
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

    // True when the file is what it was at its last scan (then it is not scanned again);
    // otherwise its facts are kept for the next time.
    bool unchanged(const fs::path& path, const struct stat& st) {
        const FileFacts now = wt_facts(st);
        std::string key = wt_key(path);
        auto it = last_scanned.find(key);
        if (it != last_scanned.end() && it->second == now) {
            unchanged_skipped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (it != last_scanned.end()) {
            it->second = now;
        } else {
            if (last_scanned.size() >= kMaxRememberedFiles) last_scanned.clear();
            last_scanned.emplace(std::move(key), now);
        }
        return false;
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

    // The files below an open directory, at most kWalkDepth levels down and never inside ".git",
    // each read through the walk: those changed since `since` (all when none), as created.
    void handle_files_below(UniqueFd dir_fd, const fs::path& dir,
                            std::optional<std::chrono::system_clock::time_point> since = std::nullopt,
                            std::size_t max_depth = kWalkDepth) {
        safe_open::TreeWalk walk(
            std::move(dir_fd), dir.native(), kMaxWalkEntries,
            [max_depth](std::string_view path, std::size_t depth) {
                return depth <= max_depth && wt_last_name(path) != ".git";
            },
            [](std::string_view, std::string_view name, std::size_t) { return name != ".git"; });
        while (const safe_open::WalkedFile* f = walk.next()) {
            if (stopping.load()) return;
            if (since && wt_ctime(f->seen) < *since) continue;
            const fs::path p{std::string(f->path)};
            if (unchanged(p, f->seen)) continue;
            report_file(p, f->seen, walk.read(*f, kMaxScanBytes));
        }
    }

    void run_job(const Job& job) {
        switch (job.kind) {
            case Job::Kind::File: {
                auto fd = open_here(job.path, job.home, safe_open::Want::Any);
                if (!fd) return;
                struct stat st {};
                if (::fstat(fd->get(), &st) != 0) return;
                if (S_ISDIR(st.st_mode)) {
                    handle_repo(std::move(*fd), job.path);
                } else if (S_ISREG(st.st_mode) && !unchanged(job.path, st)) {
                    report_file(job.path, st, fscache::read(fd->get(), kMaxScanBytes));
                }
                return;
            }
            case Job::Kind::Repo:
            case Job::Kind::NewDir: {
                auto fd = open_here(job.path, job.home, safe_open::Want::Directory);
                if (!fd) return;
                if (wt_has_git(fd->get())) {
                    handle_repo(std::move(*fd), job.path);
                    return;
                }
                if (job.kind == Job::Kind::NewDir) handle_files_below(std::move(*fd), job.path);
                return;
            }
            case Job::Kind::Rescan: rescan_files(job.since); return;
        }
    }

    void run_scans() {
        async::name_this_thread("hv-skillscan");
        while (auto job = take_job()) run_job(*job);
    }

    // -- handling notices (the notify thread)

    // A directory that has just come under a tree watch (made, moved or copied in).
    void handle_new_dir(const fs::path& dir, std::size_t home) {
        if (!watched(dir)) {
            if (const int err = watch_tree(dir, home); err != 0 && err != kAtHomeBound)
                watch_failed(dir, Error::os(err).to_string());
        }
        // Its files were there before the watch: handled as created.
        offer_job({Job::Kind::NewDir, dir, home, {}});
    }

    // A skill directory that is a link: watched at its target when safe_open lets it be followed,
    // under the link's own path; whatever was watched under that path before is dropped first.
    void watch_link_location(const fs::path& link, std::size_t home) {
        drop_below(link);
        linked.erase(wt_key(link));
        auto fd = open_here(link, home, safe_open::Want::Directory);
        if (!fd) return;
        linked.insert(wt_key(link));
        if (const int err = watch_tree(std::move(*fd), link, home); err != 0) {
            if (err != kAtHomeBound) watch_failed(link, Error::os(err).to_string());
            return;
        }
        offer_job({Job::Kind::NewDir, link, home, {}});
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

    // What an entry of an open directory is (not following a link); none when it is gone.
    static std::optional<mode_t> entry_type(int dir_fd, const std::string& name) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return st.st_mode & S_IFMT;
    }

    // A name that appeared in a guided directory (the home, or a directory on the way to a skill
    // directory).
    void handle_guided(const Node& node, const std::string& name, const fs::path& path) {
        const std::string rel = node.prefix.empty() ? name : node.prefix + "/" + name;
        const Wanted wanted = wt_wanted(rel);
        if (wanted == Wanted::Nothing) return;
        auto dir = open_here(node.path, node.home, safe_open::Want::Place);
        if (!dir) return;
        const auto type = entry_type(dir->get(), name);
        if (!type) return;
        switch (wanted) {
            case Wanted::Nothing: return;
            case Wanted::SkillFile: offer_job({Job::Kind::File, path, node.home, {}}); return;
            case Wanted::SkillDir:
                if (*type == S_IFDIR) {
                    forget_link(path);
                    handle_new_dir(path, node.home);
                } else if (*type == S_IFLNK) {
                    watch_link_location(path, node.home);
                }
                return;
            case Wanted::Prefix:
                if (*type == S_IFDIR) watch_guided(path, node.home, rel);
                return;
        }
    }

    // Watches a directory on the way to skill directories and takes those already in it.
    void watch_guided(const fs::path& dir, std::size_t home, const std::string& rel) {
        if (!watched(dir)) {
            if (const int err = add_watch(dir, Kind::Guided, home, rel); err != 0) {
                if (err != kAtHomeBound) watch_failed(dir, Error::os(err).to_string());
                return;
            }
        }
        const int wd = by_path[wt_key(dir)];
        const Node node = nodes[wd];
        auto dir_fd = open_here(dir, home, safe_open::Want::Place);
        if (!dir_fd) return;
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view lp = skill_surface::kSkillLocations[i].relative_path;
            std::string_view rest;
            if (rel.empty()) rest = lp;
            else if (lp.size() > rel.size() && lp.starts_with(rel) && lp[rel.size()] == '/') rest = lp.substr(rel.size() + 1);
            else continue;
            const std::string child(rest.substr(0, rest.find('/')));
            if (!entry_type(dir_fd->get(), child)) continue;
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
            case Kind::File: offer_job({Job::Kind::File, node.path, node.home, {}}); return;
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
            auto dir = open_here(node.path, node.home, safe_open::Want::Place);
            if (dir && entry_type(dir->get(), name) == S_IFLNK) {
                watch_link_location(path, node.home);
                return;
            }
        }
        offer_job({(ev.mask & IN_ISDIR) ? Job::Kind::Repo : Job::Kind::File, path, node.home, {}});
    }

    // After the kernel dropped notices: watch what is missing again (here), and let the scan
    // thread handle every file that changed since the queue was last seen empty.
    void rescan() {
        overflows.fetch_add(1, std::memory_order_relaxed);
        log::warn(kOverflow);
        const std::vector<Node> start_roots = roots;
        for (const Node& root : start_roots) {
            switch (root.kind) {
                case Kind::File:
                    if (!watched(root.path)) add_watch(root.path, Kind::File, root.home, {});
                    break;
                case Kind::Guided: watch_guided(root.path, root.home, root.prefix); break;
                case Kind::Tree: {
                    auto parent = open_here(root.path.parent_path(), root.home, safe_open::Want::Place);
                    if (!parent) break;
                    const auto type = entry_type(parent->get(), root.path.filename().native());
                    if (type == S_IFLNK && !watched(root.path)) {
                        watch_link_location(root.path, root.home);
                        break;
                    }
                    if (type == S_IFDIR || type == S_IFLNK) {
                        // Every directory below that is not watched yet.
                        auto fd = open_here(root.path, root.home, safe_open::Want::Directory);
                        if (fd) watch_missing(std::move(*fd), root.path, root.home);
                    }
                    break;
                }
            }
        }
        offer_job({Job::Kind::Rescan, {}, 0, quiet_at - kCtimeSlack});
    }

    // The directories below an open tree root that have no watch (the root included).
    void watch_missing(UniqueFd dir_fd, const fs::path& root, std::size_t home) {
        if (!watched(root)) add_watch_fd(dir_fd.get(), root, Kind::Tree, home, {});
        safe_open::TreeWalk walk(
            std::move(dir_fd), root.native(), kMaxWalkEntries,
            [this, home](std::string_view path, std::size_t) { return wt_last_name(path) != ".git" && !home_full[home]; },
            [](std::string_view, std::string_view, std::size_t) { return false; },
            [this, home](int fd, std::string_view path, std::size_t depth) {
                const fs::path p{std::string(path)};
                if (depth == 0 || watched(p)) return;
                if (const int err = add_watch_fd(fd, p, Kind::Tree, home, {}); err != 0 && err != kAtHomeBound)
                    watch_failed(p, Error::os(err).to_string());
            });
        while (walk.next()) {
        }
    }

    // The scan thread's share of a rescan: every file of the watched places changed since
    // `since`.
    void rescan_files(std::chrono::system_clock::time_point since) {
        for (const Node& root : roots) {
            if (stopping.load()) return;
            switch (root.kind) {
                case Kind::File: {
                    auto fd = open_here(root.path, root.home, safe_open::Want::File);
                    struct stat st {};
                    if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && wt_ctime(st) >= since &&
                        !unchanged(root.path, st))
                        report_file(root.path, st, fscache::read(fd->get(), kMaxScanBytes));
                    break;
                }
                case Kind::Guided:
                    for (std::size_t i = kSkillDirCount; i < skill_surface::kSkillLocations.size(); ++i) {
                        const fs::path f = root.path / skill_surface::kSkillLocations[i].relative_path;
                        auto fd = open_here(f, root.home, safe_open::Want::File);
                        struct stat st {};
                        if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && wt_ctime(st) >= since &&
                            !unchanged(f, st))
                            report_file(f, st, fscache::read(fd->get(), kMaxScanBytes));
                    }
                    break;
                case Kind::Tree:
                    if (auto fd = open_here(root.path, root.home, safe_open::Want::Directory))
                        handle_files_below(std::move(*fd), root.path, since, safe_open::kMaxWalkDepth);
                    break;
            }
        }
    }

    // -- the notify loop

    void hold_while_paused() {
        std::unique_lock lk(pause_mu);
        if (!pause_wanted) return;
        paused = true;
        pause_cv.notify_all();
        pause_cv.wait(lk, [&] { return !pause_wanted || stopping.load(); });
        paused = false;
    }

    // The WARNs held back by their once-a-minute bound, when they are due.
    void flush_warnings() {
        const auto now = Clock::now();
        if (auto n = watch_failure_warn.due(now))
            log::warn(kCouldNotWatch, {{"path", std::string_view("(several)")}, {"err", std::string_view("see the count")},
                                       {"failures", *n}});
        if (auto n = job_drop_warn.due(now)) log::warn(kScansDropped, {{"dropped", *n}, {"limit", kMaxQueuedScans}});
    }

    void run() {
        async::name_this_thread("hv-skillwatch");
        alignas(inotify_event) static thread_local std::array<char, 64 * 1024> buf;
        while (!stopping.load()) {
            hold_while_paused();
            if (stopping.load()) break;
            flush_warnings();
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

    // Until inotify has something, the owner wants the thread, or a held-back WARN is due.
    void wait_readable() {
        pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
        int timeout = -1;
        for (const auto due : {watch_failure_warn.next_due(), job_drop_warn.next_due()}) {
            if (!due) continue;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
            const int t = static_cast<int>(std::clamp<long long>(ms + 1, 0, 60'000));
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        if (::poll(fds, 2, timeout) <= 0) return;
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
    {
        std::lock_guard lk(impl_->jobs_mu);
        impl_->jobs_cv.notify_all();
    }
    impl_->poke();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->scan_thread.joinable()) impl_->scan_thread.join();
    impl_->queue.reset();
}

WatcherStats Watcher::stats() const {
    const auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    WatcherStats s;
    s.notices = get(impl_->notices);
    s.files_scanned = get(impl_->files_scanned);
    s.files_dropped = get(impl_->files_dropped);
    s.repos_dropped = get(impl_->repos_dropped);
    s.overflows = get(impl_->overflows);
    s.watch_failures = get(impl_->watch_failures);
    s.watches = get(impl_->watch_count);
    s.scans_merged = get(impl_->jobs_merged);
    s.scans_dropped = get(impl_->jobs_dropped);
    s.unchanged_skipped = get(impl_->unchanged_skipped);
    s.repeats_folded = get(impl_->repeats_folded);
    return s;
}

std::size_t Watcher::watches_of(const std::filesystem::path& home) const {
    // Read on the caller's thread: a figure for tests and status, not exact while watches change.
    for (std::size_t i = 0; i < impl_->homes.size(); ++i)
        if (wt_key(impl_->homes[i]) == wt_key(home)) return impl_->home_watches[i].load(std::memory_order_relaxed);
    return 0;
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
        impl->home_watches.emplace_back(0);
        impl->home_full.push_back(false);
        impl->home_warned.push_back(false);
        impl->paces.emplace_back();
        auto home_fd = safe_open::open_in_home(h.path, {}, safe_open::Want::Place);
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view rel = skill_surface::kSkillLocations[i].relative_path;
            const fs::path p = h.path / rel;
            // Reached without following a link on the way; a link here only as safe_open allows.
            auto fd = safe_open::open_in_home(h.path, rel, safe_open::Want::Place);
            if (!fd) continue;
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) continue;
            auto parent = impl->open_here(p.parent_path(), home, safe_open::Want::Place);
            const bool link =
                parent && Watcher::Impl::entry_type(parent->get(), p.filename().native()) == std::optional<mode_t>(S_IFLNK);
            if (link && !S_ISDIR(st.st_mode)) continue;
            // An entry of another type is taken as it is (a file watched for itself).
            take({{p, S_ISDIR(st.st_mode) ? Watcher::Impl::Kind::Tree : Watcher::Impl::Kind::File, home, {}},
                  link ? safe_open::real_path(fd->get()) : fs::path()});
        }
        struct stat st {};
        if (home_fd && ::fstat(home_fd->get(), &st) == 0 && S_ISDIR(st.st_mode))
            take({{h.path, Watcher::Impl::Kind::Guided, home, {}}, {}});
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
                err = impl->watch_tree(n.path, n.home);
                if (err == 0 && !e.target.empty()) impl->linked.insert(wt_key(n.path));
                break;
            case Watcher::Impl::Kind::File: err = impl->add_watch(n.path, n.kind, n.home, {}); break;
            case Watcher::Impl::Kind::Guided: err = impl->add_watch(n.path, n.kind, n.home, n.prefix); break;
        }
        if (err != 0 && err != Watcher::Impl::kAtHomeBound)
            log::warn(kCouldNotWatch, {{"path", wt_text(n.path)}, {"err", Error::os(err).to_string()}});
    }
    // The directories on the way to deeper skill directories (.cursor, .codeium, .config), so
    // that those are found when they are made.
    for (const auto& e : list) {
        const auto& n = e.node;
        if (n.kind != Watcher::Impl::Kind::Guided) continue;
        auto home_dir = impl->open_here(n.path, n.home, safe_open::Want::Place);
        if (!home_dir) continue;
        for (std::size_t i = 0; i < kSkillDirCount; ++i) {
            const std::string_view rel = skill_surface::kSkillLocations[i].relative_path;
            const std::size_t slash = rel.find('/');
            if (slash == std::string_view::npos) continue;
            const std::string first(rel.substr(0, slash));
            if (wt_wanted(first) != Wanted::Prefix) continue;
            const fs::path p = n.path / first;
            if (Watcher::Impl::entry_type(home_dir->get(), first) == std::optional<mode_t>(S_IFDIR) && !impl->watched(p))
                impl->add_watch(p, Watcher::Impl::Kind::Guided, n.home, first);
        }
    }
    for (auto& e : list) impl->roots.push_back(std::move(e.node));

    auto [tx, rx] = async::make_queue<fs::path>(std::move(ex), capacity);
    impl->queue = std::move(tx);
    Watcher::Impl* raw = impl.get();
    impl->scan_thread = std::thread([raw] { run_guarded("skill watcher scans", [raw] { raw->run_scans(); }); });
    impl->thread = std::thread([raw] { run_guarded("skill watcher", [raw] { raw->run(); }); });
    return Started{std::make_unique<Watcher>(std::move(impl)), std::move(rx)};
}

}  // namespace hv::scanner::watcher
