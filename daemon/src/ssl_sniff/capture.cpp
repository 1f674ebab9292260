#include "ssl_sniff/capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "ssl_sniff/sniff_log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "ebpf_loader/kernel_object.hpp"
#include "proxy/sse.hpp"
#include "ssl_sniff/capture_object.hpp"
#include "ssl_sniff/discovery.hpp"
#include "ssl_sniff/examiner.hpp"
#include "ssl_sniff/remote_scan.hpp"

namespace hv::ssl_sniff {

SharedObject::~SharedObject() = default;
SharedLinks::~SharedLinks() = default;

std::shared_ptr<SharedObject> CaptureState::bpf() const {
    std::lock_guard lock(mu_);
    return bpf_;
}
std::shared_ptr<SharedLinks> CaptureState::links() const {
    std::lock_guard lock(mu_);
    return links_;
}
std::shared_ptr<AttachedBinaries> CaptureState::binaries() const {
    std::lock_guard lock(mu_);
    return binaries_;
}
async::Executor CaptureState::blocking() const {
    std::lock_guard lock(mu_);
    return blocking_;
}

bool CaptureState::publish(std::shared_ptr<SharedObject> bpf, std::shared_ptr<SharedLinks> links,
                           std::shared_ptr<AttachedBinaries> binaries, async::Executor blocking) {
    std::lock_guard lock(mu_);
    if (bpf_ || links_ || binaries_) return false;
    bpf_ = std::move(bpf);
    links_ = std::move(links);
    binaries_ = std::move(binaries);
    blocking_ = std::move(blocking);
    return true;
}

CaptureState& process_capture() {
    static CaptureState state;
    return state;
}

uint32_t ssl_probe_count() { return process_capture().probe_count(); }
uint64_t ssl_records_lost() { return process_capture().records_lost(); }

namespace {

// Runs `work` on the blocking pool, or in line when there is none.
template <class F>
async::Task<std::invoke_result_t<F&>> capture_blocking(const async::Executor& pool, F work) {
    if (!pool) co_return work();
    co_return co_await async::run_blocking(pool, std::move(work));
}

std::string object_path() {
    // Used as it is: no trimming, and an empty value is an empty path.
    if (const char* v = std::getenv(std::string(kSslSniffPathVar).c_str()); v && utf8::is_valid(v)) return v;
    return paths::sys(kInstalledObject).string();
}

void enable_trace_all(CaptureObject& obj) {
    const auto info = obj.map_info("ssl_config");
    if (!info) return;
    if (info->kind != ebpf_loader::MapKind::Array || info->key_size != 4 || info->value_size != 1) {
        sniff_log::warn(kLogConfigMapFailed,
                  {{"err", "ssl_config is a " + std::string(ebpf_loader::describe(info->kind)) + " with " +
                               std::to_string(info->key_size) + "-byte keys and " +
                               std::to_string(info->value_size) + "-byte values, not an array of 1-byte values"}});
        return;
    }
    const uint32_t index = 0;
    const uint8_t on = 1;
    const int rc = obj.update("ssl_config", std::span(reinterpret_cast<const uint8_t*>(&index), sizeof index),
                              std::span(&on, 1));
    if (rc != 0) {
        sniff_log::warn(kLogTraceAllFailed, {{"err", Error::os(rc)}});
        return;
    }
    sniff_log::info(kLogTraceAll);
}

// A probe of an "_ex" call that the file does not define is no failure; any other is warned of.
log::Level attach_failure_level(const SslProbe& probe, const Error& err) {
    return probe.where_defined && err.os_code() == ENOENT ? log::Level::Debug : log::Level::Warn;
}

// Attaches the probes to one library at start; the attachments made. `file` is the library,
// checked to be a regular file: libbpf opens it by its descriptor's name, never by the path a
// process's maps named (which may name a FIFO or a device by then).
std::vector<std::unique_ptr<ebpf_loader::Attachment>> attach_library(CaptureObject& obj, const std::string& lib,
                                                                    const CheckedFile& file) {
    std::vector<std::unique_ptr<ebpf_loader::Attachment>> made;
    for (const auto& probe : kSslProbes) {
        const auto prog = obj.program(probe.program);
        if (!prog) {
            sniff_log::warn(kLogProgramMissing, {{"prog", probe.program}});
            continue;
        }
        if (!prog->loaded) {
            sniff_log::debug(kLogLoadFailed, {{"prog", probe.program}, {"err", prog->load_error}});
            continue;
        }
        if (!prog->uprobe) {
            sniff_log::debug(kLogNotUprobe, {{"prog", probe.program}, {"err", "program section is " + prog->kind}});
            continue;
        }
        auto link = obj.attach_uprobe(probe.program, file.fd_path(), probe.symbol);
        if (!link) {
            log::write(attach_failure_level(probe, link.error()), kLogAttachFailed,
                       {{"func", probe.symbol}, {"lib", lib}, {"err", link.error()}}, sniff_log::kTarget);
            continue;
        }
        made.push_back(std::move(*link));
        sniff_log::debug(kLogAttached, {{"prog", probe.program}, {"func", probe.symbol}, {"lib", lib}, {"pid", "None"}});
    }
    return made;
}

struct Loaded {
    std::unique_ptr<CaptureObject> object;
    std::vector<std::unique_ptr<ebpf_loader::Attachment>> links;
    std::set<std::string, std::less<>> paths;
    size_t libraries = 0;
};

// Steps 4 to 10 of start-up (blocking: BTF, the object, discovery, attachment).
Result<Loaded> load_and_attach(const std::string& path, const std::optional<std::vector<std::string>>& libraries) {
    auto obj = CaptureObject::load(path, std::string(kKernelBtf));
    if (!obj) return fail(obj.error());
    Loaded out;
    out.object = std::move(*obj);
    enable_trace_all(*out.object);

    std::vector<std::string> found;
    if (libraries) {
        found = *libraries;
    } else {
        for (auto& lib : discover_ssl_libraries()) found.push_back(std::move(lib.path));
    }
    if (found.empty()) sniff_log::warn(kLogNoLibssl);
    for (const auto& raw : found) {
        const std::string lib = utf8::sanitize(raw);
        // The system libraries are root's and may be links; a library a process mapped is not.
        const bool system = std::find(std::begin(kSystemSslLibraries), std::end(kSystemSslLibraries), raw) !=
                            std::end(kSystemSslLibraries);
        if (const auto file = check_regular_file(raw, system))
            for (auto& link : attach_library(*out.object, lib, *file)) out.links.push_back(std::move(link));
        else
            sniff_log::warn(kLogAttachFailed, {{"func", ""}, {"lib", lib}, {"err", std::string(kErrNotRegular)}});
        out.paths.insert(lib);
        sniff_log::info(kLogLibraryDone, {{"lib", lib}, {"pid", "None"}});
    }
    if (out.links.empty() && !found.empty()) sniff_log::warn(kLogNoneAttached);
    out.libraries = found.size();
    sniff_log::info(kLogInitialized, {{"probes", out.links.size()}, {"libs", out.libraries}});
    return out;
}

async::Task<void> run_consumer(std::shared_ptr<CaptureConsumer> consumer) { co_await consumer->run(); }

}  // namespace

async::Task<Result<void>> start(StartInputs in) { co_return co_await start(process_capture(), std::move(in)); }

async::Task<Result<void>> start(CaptureState& state, StartInputs in) {
    if (!paths::running_as_root()) co_return fail(std::string(kErrNotRoot));
    const std::string path = object_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        co_return fail("sslsniff.bpf.o not found at " + path + " — SSL interception disabled");
    sniff_log::info(std::string(kLogLoadingObject) + path);

    auto work = [path, libraries = in.libraries] { return load_and_attach(path, libraries); };
    auto loaded = co_await capture_blocking(in.blocking, std::move(work));
    if (!loaded) co_return fail(loaded.error());

    auto services = std::make_shared<CaptureServices>();
    services->reassembler = std::make_shared<sse::SseReassembler>();
    services->connections = std::make_shared<ConnectionTable>();
    services->events = in.events;
    services->sessions = in.sessions;
    services->dlp = in.dlp;
    services->assign_policy = observer_assign_policy(in.observer);
    services->remote_scan = model_armor_prompt_scan(in.model_armor);
    services->register_pid = in.register_pid;
    services->blocking = in.blocking;
    sniff_log::info(kLogEventSize, {{"size", kSslEventSize}});

    auto ring = loaded->object->take_ring("ssl_events");
    // Probes attached so far end with the object when start fails here.
    if (!ring) co_return fail(std::string(kErrNoRingBuffer));
    if (!*ring) co_return fail(std::move(ring->error()).context(std::string(kErrRingBuffer)));
    auto counters = loaded->object->take_counters("ssl_debug_counters");
    sniff_log::info(kLogRingCreated);

    auto bpf = std::make_shared<SharedObject>();
    bpf->object = std::move(loaded->object);
    auto links = std::make_shared<SharedLinks>();
    links->links = std::move(loaded->links);
    auto binaries = std::make_shared<AttachedBinaries>();
    binaries->paths = std::move(loaded->paths);
    const auto count = static_cast<uint32_t>(links->links.size());

    struct KeepAlive {
        std::shared_ptr<SharedObject> bpf;
        std::shared_ptr<SharedLinks> links;
    };
    in.consumer.on_records_lost = [cell = state.records_lost_cell()](uint64_t lost) {
        cell->store(lost, std::memory_order_relaxed);
    };
    auto consumer = std::make_shared<CaptureConsumer>(std::make_shared<KeepAlive>(KeepAlive{bpf, links}),
                                                      std::move(**ring), std::move(counters), services,
                                                      std::move(in.consumer));
    if (state.publish(bpf, links, binaries, in.blocking)) {
        std::lock_guard lock(bpf->mu);
        state.set_probe_count(count);
    }
    async::spawn(co_await boost::asio::this_coro::executor, run_consumer(std::move(consumer)), "ssl_sniff_consumer");
    co_return Result<void>{};
}

Result<uint32_t> attach_uprobes_to_binary(CaptureState& state, const std::string& path) {
    auto bpf = state.bpf();
    if (!bpf) return fail(std::string(kErrNoSharedBpf));
    auto links = state.links();
    if (!links) return fail(std::string(kErrNoSharedLinks));
    auto binaries = state.binaries();
    if (!binaries) return fail(std::string(kErrNoAttachedBinaries));

    std::lock_guard object_lock(bpf->mu);
    {
        std::lock_guard lock(binaries->mu);
        if (binaries->paths.contains(path)) return 0u;
    }
    // libbpf opens the file by its descriptor's name: a path swapped since it was examined (for a
    // FIFO, a device or a link) is never opened, and is not remembered as handled either.
    const auto file = check_regular_file(path);
    if (!file) return 0u;
    uint32_t count = 0;
    for (const auto& probe : kSslProbes) {
        const auto prog = bpf->object->program(probe.program);
        if (!prog) {
            sniff_log::warn(kLogDynProgramMissing, {{"prog", probe.program}});
            continue;
        }
        if (!prog->uprobe) {
            sniff_log::debug(kLogNotUprobe, {{"prog", probe.program}, {"err", "program section is " + prog->kind}});
            continue;
        }
        if (!prog->loaded) {
            sniff_log::debug(kLogLoadFailed, {{"prog", probe.program}, {"err", prog->load_error}});
            continue;
        }
        auto link = bpf->object->attach_uprobe(probe.program, file->fd_path(), probe.symbol);
        if (!link) {
            log::write(attach_failure_level(probe, link.error()), kLogDynAttachFailed,
                       {{"prog", probe.program}, {"func", probe.symbol}, {"binary", path}, {"err", link.error()}},
                       sniff_log::kTarget);
            continue;
        }
        {
            std::lock_guard lock(links->mu);
            links->links.push_back(std::move(*link));
        }
        ++count;
        sniff_log::debug(kLogDynAttached, {{"prog", probe.program}, {"func", probe.symbol}, {"binary", path}});
    }
    {
        // Also with no probe attached: a file whose attachments all failed is not tried again.
        std::lock_guard lock(binaries->mu);
        binaries->paths.insert(path);
    }
    state.set_probe_count(state.probe_count() + count);
    return count;
}

async::Task<Result<uint32_t>> attach_uprobes_to_binary_path(std::string path) {
    co_return co_await attach_uprobes_to_binary_path(process_capture(), path);
}

async::Task<Result<uint32_t>> attach_uprobes_to_binary_path(CaptureState& state, std::string path) {
    sniff_log::info(kLogAttempting, {{"binary", path}});
    auto binaries = state.binaries();
    if (!binaries) co_return fail(std::string(kErrNotInitialized));
    {
        std::lock_guard lock(binaries->mu);
        if (binaries->paths.contains(path) || !binaries->pending.insert(path).second) co_return 0u;
    }
    struct Pending {
        AttachedBinaries& b;
        const std::string& path;
        ~Pending() {
            std::lock_guard lock(b.mu);
            b.pending.erase(path);
        }
    } pending{*binaries, path};
    // An unchanged file already found TLS-less is answered here, without a trip to the pool.
    if (remembered_tls_less(path)) co_return 0u;
    // On the examinations' own threads: a flood of agents' connects never holds up the shared
    // blocking pool. A skipped examination finds nothing now and is asked for again next time.
    const auto examined = co_await process_examinations().examine(path);
    const TlsInFile tls = examined.value_or(TlsInFile{});
    if (!tls.any()) co_return 0u;
    const auto pool = state.blocking();
    sniff_log::info(kLogSslDetected, {{"binary", path}, {"has_symbols", tls.has_symbols}, {"has_markers", tls.has_markers}});
    auto attach = [&state, path] { return attach_uprobes_to_binary(state, path); };
    co_return co_await capture_blocking(pool, std::move(attach));
}

}  // namespace hv::ssl_sniff
