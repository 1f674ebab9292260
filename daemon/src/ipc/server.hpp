#pragma once
// The daemon's local socket server: a unix-domain stream socket for the command-line tool and the
// desktop application, peers admitted by their kernel-reported uid, one request line and one reply
// line per connection, or a stream of broadcast lines after "subscribe".
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/counted_warn.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"
#include "ipc/admission.hpp"
#include "ipc/broadcast.hpp"
#include "ipc/engines.hpp"
#include "ipc/framing.hpp"

namespace hv::ipc {

class IpcServer : public std::enable_shared_from_this<IpcServer> {
public:
    // Removes whatever file is at `path`, creates its parent directories, binds and listens there
    // (socket mode 0666), opens the event timeline, fixes the admitted uids and starts the accept
    // loop on `executor`. Connections run on strands of `executor`.
    static Result<std::shared_ptr<IpcServer>> bind(boost::asio::any_io_executor executor,
                                                   const std::filesystem::path& path, Engines engines,
                                                   Limits limits = {});

    // Before the timeline is opened: when the regular files under `timeline_dir` (symbolic links
    // not followed) add up to more than 500 MiB, the directory is deleted and made again, empty.
    static void disk_safety_check(const std::filesystem::path& timeline_dir);

    // Serialises the message once and hands the line to every subscriber. Never waits, never fails
    // to the caller; a line nobody is subscribed to is dropped. Callable from any thread.
    void broadcast(const DaemonMessage& message);
    void broadcast_event(SecurityEvent event) { broadcast(DaemonMessage::of_event(std::move(event))); }
    void broadcast_threat(json::Value payload) { broadcast(DaemonMessage::threat(std::move(payload))); }
    // The same lines from a payload already rendered with the writer's rules (an event as
    // SecurityEvent::to_json gives it, a threat payload as json::to_value would write it), so
    // that a caller holding the text does not render it again.
    void broadcast_event_json(std::string_view event_json) { broadcast_rendered(kEventLinePrefix, event_json); }
    void broadcast_threat_json(std::string_view payload_json) { broadcast_rendered(kThreatLinePrefix, payload_json); }

    const std::shared_ptr<EventTimeline>& timeline() const { return timeline_; }
    const std::shared_ptr<IntentRecorder>& intent_diff() const { return engines_.intent_diff; }
    const std::shared_ptr<NetworkSettings>& network_policy() const { return engines_.network_policy; }
    const std::shared_ptr<KeyRoutes>& key_routes() const { return engines_.key_routes; }
    const std::filesystem::path& path() const { return path_; }
    const AllowedUids& allowed_uids() const { return allowed_; }
    std::size_t subscriber_count() const { return broadcast_->receiver_count(); }
    std::size_t connection_count() const { return connections_.load(); }

    // Stops accepting and ends every subscription; connections already answering finish.
    void stop();

    IpcServer(boost::asio::any_io_executor executor, std::filesystem::path path, Engines engines, Limits limits,
              std::shared_ptr<EventTimeline> timeline, AllowedUids allowed);

private:
    static constexpr std::string_view kEventLinePrefix = "{\"type\":\"event\",\"payload\":";
    static constexpr std::string_view kThreatLinePrefix = "{\"type\":\"threat\",\"payload\":";
    void broadcast_rendered(std::string_view prefix, std::string_view payload_json);

    using Acceptor = boost::asio::local::stream_protocol::acceptor;

    void start_accepting(std::shared_ptr<Acceptor> acceptor);
    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<IpcServer> self);

    boost::asio::any_io_executor executor_;
    std::filesystem::path path_;
    Engines engines_;
    Limits limits_;
    std::shared_ptr<EventTimeline> timeline_;
    AllowedUids allowed_;
    std::shared_ptr<BroadcastRing> broadcast_;
    std::shared_ptr<Acceptor> acceptor_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> connections_{0};
    CountedWarn accept_failures_;
    CountedWarn refused_at_cap_;     // connections closed at the cap
    CountedWarn rejected_peers_;     // connections of disallowed uids
};

}  // namespace hv::ipc
