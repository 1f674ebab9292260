#include "common/log.hpp"
#include "common/log_output.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/guarded.hpp"

namespace hv::log {
namespace {

struct Filter {
    Level fallback = Level::Info;
    std::vector<std::pair<std::string, Level>> targets;  // longest prefix wins
};

std::shared_mutex g_filter_mu;
Filter g_filter;
bool g_filter_ready = false;

std::mutex g_capture_mu;
std::vector<Record>* g_capture = nullptr;
bool g_capture_silent = false;

std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    for (char c : s)
        if (c != ' ') l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "error" || l == "err" || l == "critical") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

Filter parse_filter(std::string_view text) {
    Filter f;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (auto eq = item.find('='); eq != std::string_view::npos) {
            if (auto lvl = parse_level(item.substr(eq + 1))) f.targets.emplace_back(std::string(item.substr(0, eq)), *lvl);
        } else if (auto lvl = parse_level(item)) {
            f.fallback = *lvl;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return f;
}

void ensure_filter() {
    {
        std::shared_lock lk(g_filter_mu);
        if (g_filter_ready) return;
    }
    init_from_env();
}

spdlog::logger& out() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto l = std::make_shared<spdlog::logger>("halvorin", sink);
        l->set_pattern("%v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *logger;
}

// The queue of write_behind(). Made once and never destroyed, so that its thread and late loggers
// (other threads at exit, static destructors) never meet a destroyed object.
struct Behind {
    std::size_t max_bytes = 0;
    std::mutex mu;                 // guards `pending`
    std::condition_variable more;  // the writer thread waits for lines
    std::condition_variable room;  // loggers wait for room
    std::string pending;           // whole lines, each with its "\n"
    bool idle = false;             // the writer thread waits on `more`: the next line wakes it
    std::mutex write_mu;           // one writer of the output at a time; taken before `mu`
    // When an ERROR line was last written by its own call (steady clock, in nanoseconds).
    std::atomic<int64_t> last_error_write{std::numeric_limits<int64_t>::min()};
};

// After a write the writer thread lets lines gather this long before the next, so that a steady
// stream of lines costs one write (and one wake-up of the reader) per interval, and a logger no
// wake-up of the writer at all.
constexpr auto kWriteBehindGather = std::chrono::milliseconds(5);

// An ERROR line is written by its own call, so that what explains a failure is out before what
// follows it. Within this long after the last one written so, an ERROR line goes with the writer
// thread's next batch instead: a finding that an agent can repeat at will (one ERROR line each)
// costs the thread that logs it one write per interval, not one per line.
constexpr auto kErrorWriteGap = std::chrono::milliseconds(10);

std::atomic<Behind*> g_behind{nullptr};

void write_to_stdout(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
        } else {
            return;  // the output is gone: the lines go as a failed write to it lost them before
        }
    }
}

// Writes the lines waiting; the caller holds `b.write_mu`, so batches go out in queue order.
void write_pending(Behind& b, std::string& batch) {
    batch.clear();
    {
        std::lock_guard lk(b.mu);
        batch.swap(b.pending);
    }
    b.room.notify_all();
    write_to_stdout(batch);
}

[[noreturn]] void write_behind_loop(Behind& b) {
    std::string batch;
    for (;;) {
        {
            // Marked idle at every wait: a flush may empty the queue between the wake-up a
            // logger gave and this thread's look, and the next line must wake it again.
            std::unique_lock lk(b.mu);
            while (b.pending.empty()) {
                b.idle = true;
                b.more.wait(lk);
            }
            b.idle = false;
        }
        for (;;) {
            {
                std::lock_guard w(b.write_mu);
                write_pending(b, batch);
            }
            std::unique_lock lk(b.mu);
            // A queue filling up goes out at once.
            if (b.pending.size() < b.max_bytes / 2) {
                lk.unlock();
                std::this_thread::sleep_for(kWriteBehindGather);
                lk.lock();
            }
            if (b.pending.empty()) break;
        }
    }
}

void queue_line(Behind& b, std::string line, bool wait_written) {
    line.push_back('\n');
    {
        std::unique_lock lk(b.mu);
        // A line longer than the whole queue goes in alone.
        b.room.wait(lk, [&] { return b.pending.empty() || b.pending.size() + line.size() <= b.max_bytes; });
        b.pending += line;
        if (b.idle) {
            b.idle = false;
            b.more.notify_one();
        }
    }
    if (wait_written) {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const int64_t last = b.last_error_write.load(std::memory_order_relaxed);
        if (last != std::numeric_limits<int64_t>::min() &&
            now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kErrorWriteGap).count())
            return;
        b.last_error_write.store(now, std::memory_order_relaxed);
        std::string batch;
        std::lock_guard w(b.write_mu);
        write_pending(b, batch);
    }
}

const char* level_text(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "";
}

constexpr std::string_view kCutMark = "\u2026";

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (unsigned char c : v)
        if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string cut_value(std::string_view v) { return utf8::cut_marked(v, kMaxFieldBytes); }

Field::Field(std::string_view k, double v) : key(k) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
}

Field::Field(std::string_view k, const hv::Error& e) : key(k), value(cut_value(e.to_string())), text(true) {}

const std::string* Record::field(std::string_view key) const {
    for (auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

void set_filter(std::string_view text) {
    Filter f = parse_filter(text);
    std::unique_lock lk(g_filter_mu);
    g_filter = std::move(f);
    g_filter_ready = true;
}

void init_from_env() {
    const char* s = std::getenv("SPDLOG_LEVEL");
    set_filter(s && *s ? s : "info");
}

bool enabled(Level level, std::string_view target) {
    ensure_filter();
    std::shared_lock lk(g_filter_mu);
    Level min = g_filter.fallback;
    size_t best = 0;
    for (auto& [prefix, lvl] : g_filter.targets) {
        if (prefix.size() >= best && target.substr(0, prefix.size()) == prefix) {
            best = prefix.size();
            min = lvl;
        }
    }
    return level != Level::Off && min != Level::Off && level >= min;
}

namespace {

// Appends `v` escaped while the next piece fits `budget` bytes of `out`. Pieces are whole
// characters, so a cut never falls inside one; a byte that starts no valid sequence is written
// as U+FFFD, so every line is UTF-8.
void escape_into(std::string& out, std::string_view v, bool quote, std::size_t budget) {
    for (std::size_t i = 0; i < v.size();) {
        const auto c = static_cast<unsigned char>(v[i]);
        char buf[16];
        std::string_view piece;
        std::size_t len = 1;
        char32_t cp = c;
        if (c >= 0x80) len = utf8::next_char(v, i, cp);
        switch (cp) {
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\t': piece = "\\t"; break;
            case '"': piece = quote ? "\\\"" : "\""; break;
            case '\\': piece = quote ? "\\\\" : "\\"; break;
            default:
                if (utf8::is_unsafe_to_show(cp)) {
                    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    piece = std::string_view(buf, static_cast<std::size_t>(n));
                } else if (cp == 0xFFFD) {
                    piece = utf8::kReplacement;
                } else {
                    piece = v.substr(i, len);
                }
        }
        if (out.size() + piece.size() > budget) break;
        out += piece;
        i += len;
    }
}

}  // namespace

std::string escape_value(std::string_view v, bool quote) {
    std::string body;
    body.reserve(std::min(v.size(), kMaxFieldBytes));
    escape_into(body, v, quote, std::numeric_limits<std::size_t>::max());
    if (body.size() > kMaxFieldBytes) {
        body.clear();
        escape_into(body, v, quote, kMaxFieldBytes - kCutMark.size());
        body += kCutMark;
    }
    if (!quote) return body;
    return '"' + body + '"';
}

std::string target_of(const char* file_name) {
    std::string_view f(file_name ? file_name : "");
    std::string_view root = "halvorin_daemon";
    size_t at = std::string_view::npos;
    if (auto p = f.rfind("daemon/src/"); p != std::string_view::npos) {
        at = p + 11;
    } else if (auto q = f.rfind("cli/src/"); q != std::string_view::npos) {
        root = "hv";
        at = q + 8;
    } else if (auto r = f.rfind("engineer/src/"); r != std::string_view::npos) {
        root = "halvorin_engineer";
        at = r + 13;
    } else if (auto s = f.rfind("app/src/"); s != std::string_view::npos) {
        root = "halvorin_app";
        at = s + 8;
    }
    std::string out(root);
    if (at == std::string_view::npos) return out;
    std::string_view rest = f.substr(at);
    if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
    // "config/config" -> "config", "api/auth" -> "api::auth", "main/main" -> root
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        parts.push_back(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (parts.size() >= 2 && parts[parts.size() - 1] == parts[parts.size() - 2]) parts.pop_back();
    if (!parts.empty() && parts.front() == "main") parts.erase(parts.begin());
    for (auto p : parts) {
        out += "::";
        out += p;
    }
    return out;
}

void write(Level level, std::string_view message, Fields fields, std::string_view target) {
    if (!enabled(level, target)) return;
    std::string line = hv::time::format_micros_z(std::chrono::system_clock::now());
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
    line += escape_value(message, false);
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += escape_value(f.value, f.text && needs_quotes(f.value));
    }
    bool print = true;
    {
        std::lock_guard lk(g_capture_mu);
        if (g_capture) {
            Record r{level, std::string(target), std::string(message), {}, line};
            for (const Field& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
            g_capture->push_back(std::move(r));
            print = !g_capture_silent;
        }
    }
    if (!print) return;
    if (Behind* b = g_behind.load(std::memory_order_acquire)) {
        queue_line(*b, std::move(line), level >= Level::Error);
        return;
    }
    out().info(line);
}

void write_behind(std::size_t max_bytes) {
    static std::mutex once_mu;
    std::lock_guard once(once_mu);
    if (g_behind.load()) return;
    auto* b = new Behind();
    b->max_bytes = max_bytes ? max_bytes : 1;
    // Lines written before go out first.
    out().flush();
    std::fflush(stdout);
    // The writer takes no signal meant for the process.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread writer([b] {
            ::pthread_setname_np(::pthread_self(), "halvorin-log");
            run_guarded("log writer", [b] { write_behind_loop(*b); });
        });
        writer.detach();
    } catch (const std::system_error&) {
        // No thread to be had: lines stay written at once.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        delete b;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_behind.store(b, std::memory_order_release);
    std::atexit([] { flush(); });
}

void flush() {
    Behind* b = g_behind.load(std::memory_order_acquire);
    if (!b) return;
    std::string batch;
    std::lock_guard w(b->write_mu);
    write_pending(*b, batch);
}

void write_at(Level level, std::string_view message, Fields fields, const std::source_location& loc) {
    // Targets are computed once per source file.
    thread_local std::vector<std::pair<const char*, std::string>> cache;
    const char* file = loc.file_name();
    const std::string* target = nullptr;
    for (auto& [k, v] : cache)
        if (k == file) target = &v;
    if (!target) {
        cache.emplace_back(file, target_of(file));
        target = &cache.back().second;
    }
    write(level, message, fields, *target);
}

Capture::Capture(bool silent) {
    std::lock_guard lk(g_capture_mu);
    g_capture = new std::vector<Record>();
    g_capture_silent = silent;
}

Capture::~Capture() {
    std::lock_guard lk(g_capture_mu);
    delete g_capture;
    g_capture = nullptr;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lk(g_capture_mu);
    return g_capture ? *g_capture : std::vector<Record>{};
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::vector<Record> out;
    std::lock_guard lk(g_capture_mu);
    if (g_capture)
        for (auto& r : *g_capture)
            if (r.message == message) out.push_back(r);
    return out;
}

void Capture::clear() {
    std::lock_guard lk(g_capture_mu);
    if (g_capture) g_capture->clear();
}

}  // namespace hv::log
