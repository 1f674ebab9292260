#pragma once
// The live skill watcher: watches the places where AI coding agents keep skills, plugins,
// commands, rules and tool-server configurations in every home, scans each changed file against
// the skill pattern rules as it is written (on the watcher's scan thread) and offers its path to
// a bounded queue; a git repository dropped into a watched place is scanned whole and its
// directory offered once when a file in it matched.
//
//   auto started = scanner::watcher::start(executor, 64);
//   if (!started) { log it; run without a watcher }
//   auto& [handle, paths] = *started;   // keep `handle` while receiving from `paths`
//
// What is watched: per home, those of the 12 skill directories it has, recursively, except
// inside ".git" directories (none is made; a skill directory that is a link is watched at its
// target when safe_open::open_in_home follows it); the home itself without recursion, for its
// five single skill files and for skill directories that appear (or are replaced by a link)
// later. Every directory is watched through a descriptor opened from its parent's without
// following a link (never by path), no walk leaves its mount or goes more than 32 levels down at
// once, and a home has at most kMaxWatchesPerHome watches; watch failures are WARNs, at most once
// a minute with their count. Every file is read as safe_open does.
//
// Two threads: the notify thread reads inotify and keeps the watches; the scan thread reads and
// scans the files the notices name, from a bounded queue in which each path waits at most once
// (repeated notices merge), skipping a file unchanged (device, inode, size, modification and
// change times) since its last scan. Dropping the handle stops both, ends the watches and closes
// the queue.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"
#include "scanner/patterns/models.hpp"

namespace hv::scanner::watcher {

inline constexpr std::string_view kWatching = "Watching for skill installs";
inline constexpr std::string_view kCouldNotWatch = "Could not watch path";
inline constexpr std::string_view kNotifyError = "notify watcher error";
inline constexpr std::string_view kNewGitRepo = "New git repo detected in skill directory \u2014 scanning all files";
inline constexpr std::string_view kRepoHigh = "HIGH/CRITICAL patterns in dropped git repo";
inline constexpr std::string_view kFileHigh = "Brackenscope: HIGH/CRITICAL patterns detected in changed skill file";
inline constexpr std::string_view kPatternFinding = "  Pattern finding";
inline constexpr std::string_view kFileLow = "Brackenscope: patterns detected (low/medium severity)";
// Changed files not handed on because the queue was full (field `dropped`, the number since the
// last such line; at most once a minute).
inline constexpr std::string_view kQueueFull = "Scanner queue full \u2014 dropping file event";
inline constexpr std::string_view kOverflow = "Skill watcher event queue overflowed \u2014 rescanning";
// A home that has kMaxWatchesPerHome watches: folders made below it later are not watched (one
// WARN per home, fields `home`, `limit`).
inline constexpr std::string_view kHomeWatchLimit = "Skill watch limit reached for a home \u2014 new folders in it are not watched";
// Changed files dropped because kMaxQueuedScans wait for the scan thread already, or
// kMaxQueuedScansPerHome of the same home (fields `dropped`, the number since the last such line,
// and `limit`; at most once a minute).
inline constexpr std::string_view kScansDropped = "Skill watcher scan queue full \u2014 changed files not scanned";

// Watches one home may have at most, so that no home takes the system's whole budget of watches.
inline constexpr std::size_t kMaxWatchesPerHome = 4096;
// Paths waiting for the scan thread at most (each path once per kind of job), and at most for one
// home, so that one home's flood leaves room for the others'.
inline constexpr std::size_t kMaxQueuedScans = 1024;
inline constexpr std::size_t kMaxQueuedScansPerHome = kMaxQueuedScans / 4;
// The scans of one home's changes run at most this often on average (with bursts up to
// kScanBurstPerHome): however fast a home's files change, its scans and what they log are
// bounded, and the other homes' changes are not kept waiting behind them.
inline constexpr double kScansPerSecondPerHome = 20;
inline constexpr double kScanBurstPerHome = 200;

// Scanned text is capped here; a longer file yields no findings.
inline constexpr std::size_t kMaxScanBytes = std::size_t{16} << 20;
// How far below a dropped repository or a newly watched directory files are taken.
inline constexpr std::size_t kWalkDepth = 5;

using Findings = std::vector<patterns::PatternFinding>;

// The pattern findings of one file, opened as safe_open::open_scanned does: its bytes (at most
// kMaxScanBytes; a longer or unreadable file gives none), invalid UTF-8 replaced by U+FFFD,
// under the path's text (the same replacement). Blocking.
Findings scan_changed_file(const std::filesystem::path& path);

// For a directory that holds ".git" (a file or a directory): logs the repository and scans
// every regular file at most 5 levels below it, following no link and skipping ".git". The
// files that had findings, in walk order; empty for anything else. Blocking.
std::vector<std::pair<std::filesystem::path, Findings>> scan_git_repo_if_new(const std::filesystem::path& dir);

// Figures of a running watcher, for status and tests.
struct WatcherStats {
    std::uint64_t notices = 0;        // change notices handled
    std::uint64_t files_scanned = 0;  // changed regular files scanned
    std::uint64_t files_dropped = 0;  // file paths dropped because the queue was full
    std::uint64_t repos_dropped = 0;  // repository paths dropped because the queue was full
    std::uint64_t overflows = 0;      // times the kernel's event queue overflowed
    std::uint64_t watch_failures = 0;  // directories that could not be watched
    std::uint64_t watches = 0;        // watches held now
    std::uint64_t scans_merged = 0;   // notices of a path already waiting for a scan
    std::uint64_t scans_dropped = 0;  // changed paths dropped because the scan queue was full
    std::uint64_t unchanged_skipped = 0;  // files not scanned again: unchanged since their last scan
    std::uint64_t repeats_folded = 0;     // changed files that read as at their report within a minute
};

// The watcher handle. Not copyable; destroying it joins the watcher's thread.
class Watcher {
public:
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    WatcherStats stats() const;
    // The watches held now for a home (as the home list names it); 0 for another path.
    std::size_t watches_of(const std::filesystem::path& home) const;

    // Test hook: holds the handler between notices (returns once it is held), so that notices
    // pile up in the kernel; resume() lets it go on.
    void pause();
    void resume();

    struct Impl;
    explicit Watcher(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct Started {
    std::unique_ptr<Watcher> watcher;
    async::Receiver<std::filesystem::path> paths;
};

// Makes the queue (room for `capacity` paths, more than 0) on `ex`, the watch object and the
// watches, logs one "Watching for skill installs" line per watched path (per home the skill
// directories it has in table order, a link with its `target`, then the home) and starts the
// watcher's thread. Fails only for a capacity of 0 or when inotify cannot be initialised.
Result<Started> start(async::Executor ex, std::size_t capacity);

}  // namespace hv::scanner::watcher
