#include "analyzer/dataset.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/guarded.hpp"

namespace hv::analyzer {

namespace {

constexpr std::string_view kDsCannotOpen = "dataset exporter: cannot open file; disabling";
constexpr std::string_view kDsCapturing = "dataset exporter: capturing distillation pairs";
constexpr std::string_view kDsClosed = "dataset exporter: channel closed, writer stopped";
constexpr std::string_view kDsFlushBeforeRotate = "dataset exporter: flush before rotate failed";
constexpr std::string_view kDsRotateFailed = "dataset exporter: rotate failed; truncating instead";
constexpr std::string_view kDsReopenFailed = "dataset exporter: reopen after rotate failed; stopping";
constexpr std::string_view kDsWriteFailed = "dataset exporter: write failed";

void ds_string(json::Writer& w, std::string_view s) {
    if (utf8::is_valid(s))
        w.string(s);
    else
        w.string(utf8::sanitize(s));
}

struct DatasetFile {
    int fd = -1;
    uint64_t size = 0;

    DatasetFile() = default;
    DatasetFile(const DatasetFile&) = delete;
    DatasetFile& operator=(const DatasetFile&) = delete;
    ~DatasetFile() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Opens for appending without following a link at the path; an existing file is set to 0600.
Result<void> open_append(const std::filesystem::path& path, DatasetFile& out) {
    out.close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return fail(Error::os(errno, "open " + path.string()));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Error(path.string() + " is not a regular file"));
    }
    (void)::fchmod(fd, 0600);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.fd = fd;
    out.size = static_cast<uint64_t>(st.st_size);
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno, "create " + it->string()));
    }
    if (!std::filesystem::is_directory(dir, ec)) return fail(Error(dir.string() + " is not a directory"));
    return {};
}

}  // namespace

struct DatasetExporter::Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<TrainingRecord> items;
    bool senders_gone = false;
    bool receiver_gone = false;
};

namespace {

void end_receiving(DatasetExporter::Queue& q) {
    std::lock_guard lk(q.mu);
    q.receiver_gone = true;
    q.items.clear();
}

void writer_loop(std::shared_ptr<DatasetExporter::Queue> q, std::filesystem::path path, uint64_t max_bytes,
                 std::function<void()> before_record) {
    pthread_setname_np(pthread_self(), "hv-dataset");
    DatasetFile file;
    if (auto opened = open_append(path, file); !opened) {
        log::error(kDsCannotOpen, {{"path", path}, {"error", opened.error()}});
        end_receiving(*q);
        return;
    }
    log::info(kDsCapturing, {{"path", path}, {"max_bytes", max_bytes}});
    for (;;) {
        if (before_record) before_record();
        TrainingRecord record;
        {
            std::unique_lock lk(q->mu);
            q->cv.wait(lk, [&] { return !q->items.empty() || q->senders_gone; });
            if (q->items.empty()) {
                q->receiver_gone = true;
                lk.unlock();
                log::info(kDsClosed);
                return;
            }
            record = std::move(q->items.front());
            q->items.pop_front();
        }
        std::string line = dataset_line(record);
        line.push_back('\n');
        const uint64_t length = line.size();
        if (file.size + length > max_bytes) {
            // Every line is written out when handled, so nothing is pending before the rotation.
            file.close();
            const auto rotated = rotated_path(path);
            if (::rename(path.c_str(), rotated.c_str()) != 0) {
                log::warn(kDsRotateFailed, {{"error", Error::os(errno, "rename " + path.string())}});
                (void)::unlink(path.c_str());
            }
            if (auto reopened = open_append(path, file); !reopened) {
                log::error(kDsReopenFailed, {{"error", reopened.error()}});
                end_receiving(*q);
                return;
            }
        }
        if (auto written = write_all(file.fd, line); !written) {
            log::warn(kDsWriteFailed, {{"error", written.error()}});
            continue;
        }
        file.size += length;
    }
}

}  // namespace

std::string dataset_line(const TrainingRecord& r) {
    std::string out;
    out.reserve(r.prompt.size() + 256 + (r.teacher ? r.teacher->explanation.size() : 0));
    json::Writer w(out);
    w.begin_object();
    w.key("schema");
    w.u64(r.schema);
    w.key("ts");
    ds_string(w, r.ts);
    w.key("heuristic_score");
    w.u64(r.heuristic_score);
    w.key("prompt");
    ds_string(w, r.prompt);
    w.key("teacher");
    if (!r.teacher) {
        w.null();
    } else {
        const TeacherLabel& t = *r.teacher;
        w.begin_object();
        w.key("source");
        ds_string(w, t.source);
        w.key("model");
        ds_string(w, t.model);
        w.key("risk_score");
        w.u64(t.risk_score);
        w.key("action");
        ds_string(w, t.action);
        w.key("explanation");
        ds_string(w, t.explanation);
        w.end_object();
    }
    w.end_object();
    return out;
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
    auto out = path;
    out.replace_extension("jsonl.1");
    return out;
}

Result<std::shared_ptr<DatasetExporter>> DatasetExporter::spawn(std::filesystem::path path, uint64_t max_bytes,
                                                                 Options options) {
    if (auto made = make_private_dirs(path.parent_path()); !made) return fail(std::move(made.error()));
    auto q = std::make_shared<Queue>();
    try {
        std::thread writer([q, path, max_bytes, before = std::move(options.before_record)]() mutable {
            run_guarded("dataset writer", [&] { writer_loop(q, path, max_bytes, before); });
        });
        writer.detach();
    } catch (const std::system_error& e) {
        return fail(Error::os(e.code().value(), "start the dataset writer"));
    }
    return std::shared_ptr<DatasetExporter>(new DatasetExporter(std::move(q)));
}

DatasetExporter::~DatasetExporter() {
    {
        std::lock_guard lk(queue_->mu);
        queue_->senders_gone = true;
    }
    queue_->cv.notify_one();
}

bool DatasetExporter::offer(TrainingRecord record) {
    {
        std::lock_guard lk(queue_->mu);
        if (queue_->receiver_gone || queue_->items.size() >= kDatasetQueueCapacity) return false;
        queue_->items.push_back(std::move(record));
    }
    queue_->cv.notify_one();
    return true;
}

}  // namespace hv::analyzer
