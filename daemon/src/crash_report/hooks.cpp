// The process-wide panic hook: std::terminate (chained), exceptions escaping tasks, and the fatal
// signals. The signal path is async-signal-safe: its buffer, report id, file and executable range
// are prepared at install, and the handler only formats into the buffer and makes system calls.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/stacktrace/frame.hpp>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/paths.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/report.hpp"

namespace hv::crash_report {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalFrames = 64;
constexpr std::size_t kSignalBufferBytes = 16 * 1024;

// Shared by every path of the hook; made once and never freed.
struct HookState {
    std::shared_ptr<CrashReporter> reporter;
    int dir_fd = -1;
    std::terminate_handler previous_terminate = nullptr;

    // A process-ending panic writes one report: the first path to claim it writes, the others
    // (a second faulting thread, the SIGABRT that follows a terminate report) write nothing.
    std::atomic<bool> claimed{false};
    std::atomic<bool> written{false};
    std::atomic<long> writer_tid{0};

    // Signal path, prepared at install.
    struct sigaction old_actions[5]{};
    char id[37] = {};
    int tmp_fd = -1;  // an O_TMPFILE in the queue directory, or -1
    char tmp_link[48] = {};  // "/proc/self/fd/N" for linking it without a capability
    char exe_name[64] = {};
    std::uintptr_t exe_lo = 0, exe_hi = 0, exe_base = 0;
    char buffer[kSignalBufferBytes] = {};
};

HookState* g_state = nullptr;

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------------------------
// The ordinary path: terminate and task exceptions.

std::string render_frames(void* const* frames, std::size_t n, std::size_t skip) {
    std::string out;
    std::size_t index = 0;
    for (std::size_t i = skip; i < n; ++i, ++index) {
        const boost::stacktrace::frame f(frames[i]);
        std::string name = f.name();
        if (name.empty()) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%zx", reinterpret_cast<std::size_t>(frames[i]));
            name = hex;
        }
        if (!out.empty()) out.push_back('\n');
        out += std::to_string(index) + ": " + name;
        const std::string file = f.source_file();
        if (!file.empty()) out += "\n    at " + file + ":" + std::to_string(f.source_line());
    }
    return out;
}

// The text, location and backtrace of a panic payload; the backtrace is the Panic's own, else
// the stack of the calling thread.
CrashReport report_for(std::exception_ptr e) {
    std::string text(kUnknownPanic);
    std::string location(kUnknownLocation);
    void* frames[Panic::kMaxFrames];
    std::size_t n = 0;
    bool have_frames = false;
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const Panic& p) {
            text = p.text();
            location = location_text(p.where().file_name(), p.where().line(), p.where().column());
            n = p.frame_count();
            std::memcpy(frames, p.frames(), n * sizeof(void*));
            have_frames = true;
        } catch (const std::exception& x) {
            text = x.what();
        } catch (...) {
        }
    }
    std::size_t skip = 1;  // the Panic's constructor, or this function
    if (!have_frames) {
        const int got = ::backtrace(frames, static_cast<int>(Panic::kMaxFrames));
        n = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return make_report(text, location, render_frames(frames, n, std::min(skip, n)));
}

void queue_report(std::exception_ptr e) {
    HookState* s = g_state;
    if (!s || !s->reporter->enabled()) return;
    try {
        write_queue_file(s->dir_fd, report_for(std::move(e)));
    } catch (...) {
        // A report that cannot be made is lost; the panic goes on as it would have.
    }
}

void on_task_panic(std::exception_ptr e) { queue_report(std::move(e)); }

[[noreturn]] void on_terminate() {
    HookState* s = g_state;
    if (s && !s->claimed.exchange(true)) {
        s->writer_tid.store(current_tid());
        queue_report(std::current_exception());
        s->written.store(true);
    }
    if (s && s->previous_terminate) s->previous_terminate();
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// The signal path: no allocation, no stdio, no lock.

struct Out {
    char* p;
    char* end;
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void put(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(s[i]);
    }
    void dec(unsigned long v, int width = 0) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width) tmp[n++] = '0';
        while (n) put(tmp[--n]);
    }
    void hex(std::uintptr_t v) {
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v && n < 20);
        put("0x");
        while (n) put(tmp[--n]);
    }
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "SIGNAL";
    }
}

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, from the civil date of a day count.
void put_timestamp(Out& o) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long days = ts.tv_sec / 86400;
    long secs = ts.tv_sec % 86400;
    // Days to year, month, day (proleptic Gregorian).
    long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    o.dec(static_cast<unsigned long>(y), 4);
    o.put('-');
    o.dec(static_cast<unsigned long>(m), 2);
    o.put('-');
    o.dec(static_cast<unsigned long>(d), 2);
    o.put('T');
    o.dec(static_cast<unsigned long>(secs / 3600), 2);
    o.put(':');
    o.dec(static_cast<unsigned long>(secs / 60 % 60), 2);
    o.put(':');
    o.dec(static_cast<unsigned long>(secs % 60), 2);
    const long ns = ts.tv_nsec;
    if (ns != 0) {
        o.put('.');
        if (ns % 1000000 == 0)
            o.dec(static_cast<unsigned long>(ns / 1000000), 3);
        else if (ns % 1000 == 0)
            o.dec(static_cast<unsigned long>(ns / 1000), 6);
        else
            o.dec(static_cast<unsigned long>(ns), 9);
    }
    o.put("+00:00");
}

std::size_t format_signal_report(HookState& s, int sig) {
    Out o{s.buffer, s.buffer + sizeof s.buffer};
    o.put("{\n  \"id\": \"");
    o.put(s.id);
    o.put("\",\n  \"version\": \"");
    o.put(kDaemonVersion.data(), kDaemonVersion.size());
    o.put("\",\n  \"platform\": \"");
    o.put(kPlatform.data(), kPlatform.size());
    o.put("\",\n  \"panic_message\": \"fatal signal ");
    o.put(signal_name(sig));
    o.put(" at ");
    o.put(kUnknownLocation.data(), kUnknownLocation.size());
    o.put("\",\n  \"backtrace\": \"");
    void* frames[kSignalFrames];
    const int n = ::backtrace(frames, static_cast<int>(kSignalFrames));
    // Frame 0 is this function, frame 1 the handler; the signal frame follows.
    for (int i = 2, index = 0; i < n; ++i, ++index) {
        if (index > 0) o.put("\\n");
        o.dec(static_cast<unsigned long>(index));
        o.put(": ");
        const auto a = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (a >= s.exe_lo && a < s.exe_hi) {
            o.put(s.exe_name);
            o.put('+');
            o.hex(a - s.exe_base);
        } else {
            o.hex(a);
        }
    }
    o.put("\",\n  \"timestamp\": \"");
    put_timestamp(o);
    o.put("\"\n}");
    return static_cast<std::size_t>(o.p - s.buffer);
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void write_signal_report(HookState& s, int sig) {
    if (count_waiting(s.dir_fd, kMaxQueued) >= kMaxQueued) return;
    const std::size_t len = format_signal_report(s, sig);
    char name[48];
    Out n{name, name + sizeof name - 1};
    n.put(s.id);
    n.put(".json");
    *n.p = '\0';
    if (s.tmp_fd >= 0) {
        // Complete before it gets a name: a listing never sees half a report.
        if (!write_all(s.tmp_fd, s.buffer, len)) return;
        if (::linkat(s.tmp_fd, "", s.dir_fd, name, AT_EMPTY_PATH) == 0) return;
        ::linkat(AT_FDCWD, s.tmp_link, s.dir_fd, name, AT_SYMLINK_FOLLOW);
        return;
    }
    char partial[56];
    Out p{partial, partial + sizeof partial - 1};
    p.put('.');
    p.put(s.id);
    p.put(".partial");
    *p.p = '\0';
    const int fd = ::openat(s.dir_fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = write_all(fd, s.buffer, len);
    ::close(fd);
    if (ok)
        ::renameat(s.dir_fd, partial, s.dir_fd, name);
    else
        ::unlinkat(s.dir_fd, partial, 0);
}

int signal_slot(int sig) {
    for (int i = 0; i < 5; ++i)
        if (kFatalSignals[i] == sig) return i;
    return -1;
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    HookState* s = g_state;
    const int slot = signal_slot(sig);
    if (s && slot >= 0) {
        const long me = current_tid();
        if (!s->claimed.exchange(true)) {
            s->writer_tid.store(me);
            if (s->reporter->enabled()) write_signal_report(*s, sig);
            s->written.store(true);
        } else if (s->writer_tid.load() != me) {
            // Another thread writes the report: wait for it, then end as this signal would.
            struct timespec pause {0, 1'000'000};
            while (!s->written.load()) ::nanosleep(&pause, nullptr);
        }
        // The old disposition, and the signal again: the process ends as it would have (core
        // dumps included) once this handler returns.
        ::sigaction(sig, &s->old_actions[slot], nullptr);
    } else {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    ::syscall(SYS_tgkill, ::getpid(), current_tid(), sig);
    errno = saved_errno;
}

int note_executable(struct dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<HookState*>(data);
    // The first object is the program itself.
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t a = info->dlpi_addr + ph.p_vaddr;
        lo = std::min(lo, a);
        hi = std::max(hi, a + ph.p_memsz);
    }
    if (hi > lo) {
        s->exe_lo = lo;
        s->exe_hi = hi;
        s->exe_base = info->dlpi_addr;
    }
    return 1;
}

void prepare_signal_path(HookState& s, const std::filesystem::path& dir) {
    const std::string id = digest::uuid_v4();
    std::memcpy(s.id, id.data(), std::min(id.size(), sizeof s.id - 1));
    s.tmp_fd = ::openat(s.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (s.tmp_fd >= 0) std::snprintf(s.tmp_link, sizeof s.tmp_link, "/proc/self/fd/%d", s.tmp_fd);

    std::string exe = "unknown";
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = target.filename().string();
    std::size_t k = 0;
    for (char c : exe) {
        if (k + 1 >= sizeof s.exe_name) break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '+';
        s.exe_name[k++] = plain ? c : '_';
    }
    ::dl_iterate_phdr(&note_executable, &s);

    // The first call may load the unwinder; later calls in a handler must not.
    void* warm[4];
    ::backtrace(warm, 4);

    panic::prepare_thread_for_signals();
    struct sigaction sa {};
    sa.sa_sigaction = &on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
    for (int i = 0; i < 5; ++i) ::sigaction(kFatalSignals[i], &sa, &s.old_actions[i]);
}

// The queue directory, 0700 and our own; its descriptor.
Result<int> open_queue_dir(const std::filesystem::path& dir) {
    // Root's queue sits below /var/lib/halvorin, made when missing; a user's sits directly in
    // the temporary directory, which is never made here.
    std::error_code ec;
    if (paths::running_as_root() && dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec))
        std::filesystem::create_directories(dir.parent_path(), ec);
    auto made = paths::ensure_private_dir(dir);
    if (!made) return fail(std::move(made.error()));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::os(errno, "open " + dir.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(dir.string() + " belongs to another user");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(Error::os(e, "chmod " + dir.string()));
    }
    return fd;
}

}  // namespace

void CrashReporter::install_panic_hook(const std::shared_ptr<CrashReporter>& reporter) {
    if (!reporter || g_state) return;
    const bool announce = reporter->enabled();
    if (!reporter->enabled() && reporter->requested()) log::info(kDisabledByConfig);

    auto dir_fd = open_queue_dir(reporter->queue_dir());
    if (!dir_fd) {
        log::warn(kQueueDirFailed, {{"err", dir_fd.error()}});
        return;
    }
    auto* s = new HookState();
    s->reporter = reporter;
    s->dir_fd = *dir_fd;
    prepare_signal_path(*s, reporter->queue_dir());
    g_state = s;
    s->previous_terminate = std::set_terminate(&on_terminate);
    panic::set_task_panic_hook(&on_task_panic);
    if (announce) log::info(kHookInstalled, {{"queue_dir", reporter->queue_dir().string()}});
}

}  // namespace hv::crash_report
