#include "crash_report/report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/digest.hpp"
#include "common/mask.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace hv::crash_report {

namespace {

constexpr std::string_view kProductName = "halvorin";

// The longest prefix of `s` of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view cut_at(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

bool is_path_char(char c) {
    return c != ' ' && c != '\t' && c != '(' && c != ')' && c != '[' && c != ']' && c != '"' && c != '\'' &&
           c != '<' && c != '>' && c != ',';
}

// Every absolute path in the line keeps only its last component ("at /home/u/src/x.cpp:3" gives
// "at x.cpp:3"). A path starts with "/" at the line's start or after a character that cannot be
// part of one.
std::string last_components_only(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const bool starts = line[i] == '/' && (i == 0 || !is_path_char(line[i - 1]) || line[i - 1] == '=');
        if (!starts) {
            out.push_back(line[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && is_path_char(line[end])) ++end;
        const std::string_view path = line.substr(i, end - i);
        out.append(path.substr(path.rfind('/') + 1));
        i = end;
    }
    return out;
}

std::string scrub_line(std::string_view line) {
    const auto pos = line.find(kProductName);
    if (pos == std::string_view::npos) return last_components_only(line);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
                                trimmed.front() == '\v' || trimmed.front() == '\f'))
        trimmed.remove_prefix(1);
    const auto colon = trimmed.find(": ");
    if (colon != std::string_view::npos) {
        const std::string_view prefix = trimmed.substr(0, colon);
        bool digits = true;
        for (char c : prefix) digits = digits && c >= '0' && c <= '9';
        if (digits) return std::string(prefix) + ": " + std::string(line.substr(pos));
    }
    return std::string(line.substr(pos));
}

}  // namespace

std::string scrub_panic_text(std::string_view text) {
    std::string spans;
    spans.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char q = text[i];
        if (q == '\'' || q == '"' || q == '`') {
            const auto close = text.find(q, i + 1);
            if (close != std::string_view::npos) {
                spans += "<" + std::to_string(close - i - 1) + " bytes>";
                i = close + 1;
                continue;
            }
        }
        spans.push_back(text[i++]);
    }
    const std::string masked = mask::mask_text(utf8::sanitize(spans));
    return std::string(cut_at(masked, kMaxPanicTextBytes));
}

std::string scrub_backtrace(std::string_view text) {
    std::string out;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (lines < kMaxBacktraceLines && start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lines > 0) out.push_back('\n');
        out.append(cut_at(scrub_line(line), kMaxLineBytes));
        ++lines;
        start = nl + 1;
    }
    return utf8::sanitize(out);
}

std::string location_text(std::string_view file, unsigned line, unsigned column) {
    const auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

CrashReport make_report(std::string_view text, std::string_view location, std::string_view backtrace) {
    CrashReport r;
    r.id = digest::uuid_v4();
    r.version = std::string(kDaemonVersion);
    r.platform = std::string(kPlatform);
    r.panic_message = scrub_panic_text(text) + " at " + utf8::sanitize(location);
    r.backtrace = scrub_backtrace(backtrace);
    r.timestamp = time::format_offset(time::now());
    return r;
}

std::string pretty_text(const CrashReport& report) {
    CrashReport r = report;
    for (;;) {
        json::Value v = json::Value::object();
        v["id"] = r.id;
        v["version"] = r.version;
        v["platform"] = r.platform;
        v["panic_message"] = r.panic_message;
        v["backtrace"] = r.backtrace;
        v["timestamp"] = r.timestamp;
        std::string text = v.dump(2, ' ', false, json::Value::error_handler_t::replace);
        if (text.size() <= kMaxReportBytes || r.backtrace.empty()) return text;
        const auto nl = r.backtrace.rfind('\n');
        r.backtrace.resize(nl == std::string::npos ? 0 : nl);
    }
}

std::string compact_text(const CrashReport& report) { return json::to_string(report); }

std::optional<CrashReport> read_report(std::string_view text) {
    auto r = json::from_json<CrashReport>(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

bool has_json_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

Result<std::string> read_queue_entry(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(Error::os(errno, "open " + name));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(name + " is not a regular file");
    }
    std::string out;
    out.resize(kMaxReportBytes + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(Error::os(e, "read " + name));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

bool write_queue_file(int dir_fd, const CrashReport& report) {
    if (dir_fd < 0 || count_waiting(dir_fd, kMaxQueued) >= kMaxQueued) return false;
    const std::string text = pretty_text(report);
    const std::string name = report.id + ".json";
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) ::unlinkat(dir_fd, name.c_str(), 0);
    return ok;
}

std::size_t count_waiting(int dir_fd, std::size_t limit) noexcept {
    // Raw getdents64 on a fresh descriptor: no allocation, usable from a signal handler.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    alignas(8) char buf[4096];
    std::size_t count = 0;
    while (count < limit) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n && count < limit;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            const std::size_t len = std::strlen(d->d_name);
            if (len > 5 && std::memcmp(d->d_name + len - 5, ".json", 5) == 0) ++count;
            off += d->d_reclen;
        }
    }
    ::close(fd);
    return count;
}

}  // namespace hv::crash_report
