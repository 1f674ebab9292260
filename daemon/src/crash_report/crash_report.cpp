#include "crash_report/crash_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "config/vendor.hpp"
#include "crash_report/report.hpp"

namespace hv::crash_report {

namespace {

constexpr std::string_view kHttps = "https://";

std::filesystem::path choose_queue_dir() {
    return paths::running_as_root() ? paths::sys("/var/lib/halvorin/crash-reports")
                                    : paths::temp_dir() / "halvorin-crash-reports";
}

// One queue entry as the pass found it.
struct QueueEntry {
    enum class State { Skip, Garbage, Report };
    std::string name;
    State state = State::Skip;
    CrashReport report;
};

struct Listing {
    int dir_fd = -1;
    std::vector<QueueEntry> entries;
    ~Listing() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
};

// The first 50 entries of the queue directory in listing order, each read and parsed; none when
// the directory cannot be listed.
std::shared_ptr<Listing> list_queue(const std::filesystem::path& dir) {
    auto out = std::make_shared<Listing>();
    out->dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->dir_fd < 0) return nullptr;
    const int walk_fd = ::fcntl(out->dir_fd, F_DUPFD_CLOEXEC, 0);
    if (walk_fd < 0) return nullptr;
    DIR* d = ::fdopendir(walk_fd);
    if (!d) {
        ::close(walk_fd);
        return nullptr;
    }
    while (out->entries.size() < kMaxQueued) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        QueueEntry entry;
        entry.name = name;
        if (has_json_extension(name)) {
            if (auto text = read_queue_entry(out->dir_fd, name)) {
                if (auto report = read_report(*text)) {
                    entry.state = QueueEntry::State::Report;
                    entry.report = std::move(*report);
                } else {
                    entry.state = QueueEntry::State::Garbage;
                }
            }
        }
        out->entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

// Deletes a queue entry, but only a regular file of our own user.
void remove_entry(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

CrashReporter::CrashReporter(bool enabled, std::string endpoint) : CrashReporter(enabled, std::move(endpoint), Options{}) {}

CrashReporter::CrashReporter(bool enabled, std::string endpoint, Options options)
    : enabled_(enabled),
      requested_(enabled),
      endpoint_(std::move(endpoint)),
      queue_dir_(choose_queue_dir()),
      options_(std::move(options)) {}

std::shared_ptr<CrashReporter> CrashReporter::with_endpoint(bool enabled, std::optional<std::string> endpoint) {
    return with_endpoint(enabled, std::move(endpoint), Options{});
}

std::shared_ptr<CrashReporter> CrashReporter::with_endpoint(bool enabled, std::optional<std::string> endpoint,
                                                            Options options) {
    std::string url = endpoint ? std::move(*endpoint) : config::vendor::crash_report_url();
    auto reporter = std::make_shared<CrashReporter>(enabled, url, std::move(options));
    if (enabled && !url.starts_with(kHttps)) {
        log::error(kEndpointNotHttps, {{"url", url}});
        reporter->set_enabled(false);
    }
    return reporter;
}

async::Task<Result<void>> CrashReporter::flush_queue() {
    // The flag may have been switched on at run time for an endpoint the check refused: nothing
    // leaves the machine except over HTTPS.
    if (!enabled() || endpoint_.empty() || !endpoint_.starts_with(kHttps)) co_return Result<void>{};

    std::shared_ptr<Listing> listing;
    if (options_.blocking) {
        auto work = [dir = queue_dir_] { return list_queue(dir); };
        listing = co_await async::run_blocking(*options_.blocking, std::move(work));
    } else {
        listing = list_queue(queue_dir_);
    }
    if (!listing) co_return Result<void>{};

    std::shared_ptr<http::Client> client;
    try {
        http::Client::Options o;
        o.ca_file = options_.ca_file;
        client = http::Client::create(std::move(o));
    } catch (...) {
    }
    if (!client) co_return fail(std::string(kClientFailed));

    for (const QueueEntry& entry : listing->entries) {
        if (entry.state == QueueEntry::State::Skip) continue;
        if (entry.state == QueueEntry::State::Garbage) {
            remove_entry(listing->dir_fd, entry.name);
            continue;
        }
        http::Request req;
        req.method = "POST";
        req.url = endpoint_;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = compact_text(entry.report);
        req.timeout = options_.post_timeout;
        req.connect_timeout = options_.post_timeout;
        req.max_body = 4096;
        auto reply = co_await http::fetch(*client, std::move(req));
        if (!reply) {
            log::debug(kSendFailed, {{"err", reply.error()}});
            break;
        }
        if (reply->status >= 200 && reply->status <= 299) {
            remove_entry(listing->dir_fd, entry.name);
        } else {
            log::debug(kNonSuccess, {{"status", reply->status}});
        }
    }
    co_return Result<void>{};
}

async::Task<void> CrashReporter::send_queued(std::shared_ptr<CrashReporter> reporter) {
    auto r = co_await reporter->flush_queue();
    if (!r) log::debug(kFlushFailed, {{"err", r.error()}});
}

async::Task<void> crash_flush_task(std::shared_ptr<CrashReporter> reporter) {
    if (!reporter->claim_upload()) co_return;
    co_await CrashReporter::send_queued(std::move(reporter));
}

}  // namespace hv::crash_report
