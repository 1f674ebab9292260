#pragma once
// One queued crash report: its record, how it is written into and read back from the queue
// directory, and how panic texts and backtraces are scrubbed before they are kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::crash_report {

inline constexpr std::string_view kDaemonVersion = "0.1.0";
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kUnknownPanic = "Unknown panic";
inline constexpr std::string_view kUnknownLocation = "unknown:0:0";

// A queue file is never larger; readers stop one byte past it.
inline constexpr std::size_t kMaxReportBytes = std::size_t{64} << 10;
// No report is written while this many wait in the queue; a listing reads at most this many.
inline constexpr std::size_t kMaxQueued = 50;
inline constexpr std::size_t kMaxBacktraceLines = 100;
inline constexpr std::size_t kMaxLineBytes = 512;
inline constexpr std::size_t kMaxPanicTextBytes = 256;

struct CrashReport {
    std::string id;
    std::string version;
    std::string platform;
    std::string panic_message;
    std::string backtrace;
    std::string timestamp;
};

// The panic text as kept: every quoted span ('...', "...", `...`) becomes "<N bytes>", secrets
// are masked, and the result is cut at 256 bytes (on a character boundary).
std::string scrub_panic_text(std::string_view text);

// The backtrace as kept: at most 100 lines; a line naming the product keeps only what follows
// its frame number from the product's name on; any other line keeps only the last component of
// each absolute path; no line is longer than 512 bytes.
std::string scrub_backtrace(std::string_view text);

// "file.cpp:12:5" from a source path, line and column (only the last "/" component is kept).
std::string location_text(std::string_view file, unsigned line, unsigned column);

// A fresh report for a panic that happened now: panic_message is `text` scrubbed, " at " and
// `location`; the backtrace is scrubbed.
CrashReport make_report(std::string_view text, std::string_view location, std::string_view backtrace);

// The queue file's text: two-space indented JSON, no final newline, at most 64 KiB (backtrace
// lines are dropped from the end until it fits).
std::string pretty_text(const CrashReport& report);
// The upload body: the six members, compact.
std::string compact_text(const CrashReport& report);

// Reads one whole queue file text; all six members are required, others are ignored.
std::optional<CrashReport> read_report(std::string_view text);

// True when a file name's extension is exactly "json" ("a.json"; not ".json", "a.JSON" or
// "a.json.bak").
bool has_json_extension(std::string_view name);

// Reads a queue entry relative to an open directory: a regular file, not followed when it is a
// link, never blocking on a FIFO, at most 64 KiB + 1 bytes. Fails when it cannot be read.
Result<std::string> read_queue_entry(int dir_fd, const std::string& name);

// Writes `report` as "{id}.json" (created exclusively, 0600, not through a link) in the open
// directory, unless 50 reports already wait there. False when nothing was written.
bool write_queue_file(int dir_fd, const CrashReport& report);

// The ".json" entries of an open directory, counted up to `limit` (async-signal-safe).
std::size_t count_waiting(int dir_fd, std::size_t limit) noexcept;

}  // namespace hv::crash_report

template <>
struct hv::json::Record<hv::crash_report::CrashReport> {
    using T = hv::crash_report::CrashReport;
    static constexpr std::string_view name = "CrashReport";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("version", &T::version), field("platform", &T::platform),
                        field("panic_message", &T::panic_message), field("backtrace", &T::backtrace),
                        field("timestamp", &T::timestamp));
};
