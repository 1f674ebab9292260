#include "ipc/server.hpp"

#include "common/cloexec.hpp"
#include "common/listener_slots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/socket_file.hpp"
#include "common/paths.hpp"
#include "ipc/handler.hpp"

namespace hv::ipc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTimelineDir = "/var/lib/halvorin/timeline";
constexpr std::uintmax_t kTimelineLimit = 524'288'000;
constexpr mode_t kSocketMode = 0666;
// Pause after a failed accept, so that running out of descriptors does not become a busy loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// A refused connection is logged at most this often.

constexpr std::string_view kRootOnlyWarning =
    "HV_OPERATOR_UID not set — only root (uid 0) can talk to the IPC socket. The local UI will be rejected. "
    "Set HV_OPERATOR_UID in the launchd plist or systemd unit to the operator's UID.";

Error asio_error(const boost::system::error_code& ec, std::string_view what) {
    if (ec.category() == boost::system::system_category()) return Error::os(ec.value(), what);
    return Error(std::string(what) + ": " + ec.message());
}

// Sum of the sizes of the regular files below `dir`, links not followed; unreadable entries count 0.
std::uintmax_t regular_file_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                pending.push_back(it->path());
            } else if (fs::is_regular_file(st)) {
                const auto size = it->file_size(sec);
                if (!sec) total += size;
            }
        }
    }
    return total;
}

// The completion of a detached task: a fault ends that task only, and is logged.
void log_escaped(std::exception_ptr e, std::string_view message) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error(message, {{"err", ex.what()}});
    } catch (...) {
        log::error(message, {{"err", "unknown exception"}});
    }
}

}  // namespace

IpcServer::IpcServer(asio::any_io_executor executor, fs::path path, Engines engines, Limits limits,
                     std::shared_ptr<EventTimeline> timeline, AllowedUids allowed)
    : executor_(std::move(executor)),
      path_(std::move(path)),
      engines_(std::move(engines)),
      limits_(limits),
      timeline_(std::move(timeline)),
      allowed_(std::move(allowed)),
      broadcast_(std::make_shared<BroadcastRing>(executor_, BroadcastRing::kDefaultCapacity)) {}

void IpcServer::disk_safety_check(const fs::path& timeline_dir) {
    std::error_code ec;
    fs::create_directories(timeline_dir.parent_path(), ec);
    if (!fs::is_directory(fs::status(timeline_dir, ec)) || ec) return;
    const std::uintmax_t total = regular_file_bytes(timeline_dir);
    if (total <= kTimelineLimit) return;
    log::warn("Timeline DB too large — nuking timeline only (audit/sessions preserved)",
              {{"size_mb", total / 1'048'576}, {"path", timeline_dir}});
    fs::remove_all(timeline_dir, ec);
    fs::create_directory(timeline_dir, ec);
}

Result<std::shared_ptr<IpcServer>> IpcServer::bind(asio::any_io_executor executor, const fs::path& path,
                                                   Engines engines, Limits limits) {
    // A socket left by an earlier run goes; one that a live process accepts on, or a directory,
    // ends the bind.
    if (auto cleared = clear_socket_path(path); !cleared) return fail(std::move(cleared.error()));

    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::os(ec.value(), "create " + path.parent_path().string()));
    }

    auto acceptor = std::make_shared<Acceptor>(asio::make_strand(executor));
    {
        boost::system::error_code ec;
        asio::local::stream_protocol::endpoint endpoint;
        try {
            endpoint = asio::local::stream_protocol::endpoint(path.string());
        } catch (const boost::system::system_error& e) {
            return fail(asio_error(e.code(), "bind " + path.string()));
        }
        if (cloexec::open(*acceptor, endpoint.protocol(), ec); ec) return fail(asio_error(ec, "socket"));
        if (acceptor->bind(endpoint, ec); ec) return fail(asio_error(ec, "bind " + path.string()));
        if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
            return fail(asio_error(ec, "listen " + path.string()));
        }
    }
    if (::chmod(path.c_str(), kSocketMode) != 0) {
        log::warn("Failed to set socket permissions", {{"err", Error::os(errno)}});
    }
    log::info("IPC server listening", {{"path", path}});

    std::shared_ptr<EventTimeline> timeline;
    if (engines.timeline) {
        const fs::path dir = paths::sys(kTimelineDir);
        disk_safety_check(dir);  // also creates /var/lib/halvorin when missing
        auto opened = engines.timeline.open(dir);
        if (!opened) {
            log::warn("Failed to open persistent timeline DB, falling back to temp", {{"err", opened.error()}});
            opened = engines.timeline.open_temp();
            if (!opened) return fail(std::move(opened.error()).context("timeline init failed"));
        }
        timeline = std::move(*opened);
    }
    // Used once: the server keeps the timeline it opened, not the means to open another.
    engines.timeline = {};

    AllowedUids allowed = AllowedUids::from_environment();
    if (allowed.warn_root_only()) log::warn(kRootOnlyWarning);

    auto server = std::make_shared<IpcServer>(std::move(executor), path, std::move(engines), limits,
                                              std::move(timeline), std::move(allowed));
    server->start_accepting(std::move(acceptor));
    return server;
}

void IpcServer::start_accepting(std::shared_ptr<Acceptor> acceptor) {
    acceptor_ = std::move(acceptor);
    asio::co_spawn(acceptor_->get_executor(), accept_loop(shared_from_this()), [](std::exception_ptr e) {
        if (e) log_escaped(e, "IPC accept loop failed");
    });
}

asio::awaitable<void> IpcServer::accept_loop(std::shared_ptr<IpcServer> self) {
    auto acceptor = self->acceptor_;
    asio::steady_timer pause(acceptor->get_executor());
    // The cap fitted under the open-file limit at start-up (one descriptor a connection).
    const std::size_t cap = listener::daemon_cap("local socket", self->limits_.max_connections);
    for (;;) {
        auto [ec, socket] =
            co_await cloexec::accept(*acceptor, asio::local::stream_protocol(), asio::make_strand(self->executor_));
        if (self->stopped_.load()) co_return;
        if (ec) {
            // Counted, one line a minute: out of descriptors, this would otherwise log ten a second.
            if (std::uint64_t n = 0; self->accept_failures_.note(n))
                log::error("IPC accept error", {{"err", asio_error(ec, "accept")}, {"failed", n}});
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto uid = peer_uid(socket.native_handle());
        if (!uid) {
            log::warn("Could not read IPC peer credentials — rejecting", {{"err", uid.error()}});
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (!self->allowed_.contains(*uid)) {
            // Counted, one line a minute: another user's flood of connections is not a flood of lines.
            if (std::uint64_t n = 0; self->rejected_peers_.note(n))
                log::warn("Rejected IPC connection from disallowed UID", {{"peer_uid", *uid}, {"rejected", n}});
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (self->connections_.load() >= cap) {
            // One line a minute at most with the count refused since the last, so that a flood of
            // connections does not flood the log.
            if (std::uint64_t n = 0; self->refused_at_cap_.note(n))
                log::warn("IPC connection limit reached — closing connection", {{"limit", cap}, {"refused", n}});
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        self->connections_.fetch_add(1);
        ClientHandles handles{self->broadcast_, self->engines_.intent_diff, self->timeline_,
                              self->engines_.network_policy, self->engines_.skill_scanner,
                              self->engines_.policy, self->engines_.key_routes};
        auto ex = socket.get_executor();
        asio::co_spawn(ex, handle_client(std::move(socket), std::move(handles), self->limits_),
                       [self](std::exception_ptr e, Result<void> r) {
                           self->connections_.fetch_sub(1);
                           if (e) {
                               log_escaped(e, "IPC client task failed");
                           } else if (!r) {
                               log::warn("IPC client error", {{"err", r.error()}});
                           }
                       });
    }
}

void IpcServer::broadcast(const DaemonMessage& message) {
    // Nobody subscribed: the line would be dropped anyway, so it is not even written.
    if (broadcast_->receiver_count() == 0) return;
    auto line = serialise_line(message);
    if (!line) {
        log::warn("broadcast: failed to serialise message", {{"err", line.error()}});
        return;
    }
    broadcast_->send(std::make_shared<const std::string>(std::move(*line)));
}

void IpcServer::broadcast_rendered(std::string_view prefix, std::string_view payload_json) {
    if (broadcast_->receiver_count() == 0) return;
    std::string line;
    line.reserve(prefix.size() + payload_json.size() + 2);
    line += prefix;
    line += payload_json;
    line += "}\n";
    broadcast_->send(std::make_shared<const std::string>(std::move(line)));
}

void IpcServer::stop() {
    if (stopped_.exchange(true)) return;
    if (acceptor_) {
        asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    }
    broadcast_->close();
}

}  // namespace hv::ipc
