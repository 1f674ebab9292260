#pragma once
// One admitted connection of the local socket: one request line and one reply line, or, after
// "subscribe", the stream of broadcast lines.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/protocol.hpp"
#include "ipc/broadcast.hpp"
#include "ipc/engines.hpp"
#include "ipc/framing.hpp"

namespace hv::ipc {

// The handles a connection task holds (each its own reference).
struct ClientHandles {
    std::shared_ptr<BroadcastRing> broadcast;
    std::shared_ptr<IntentRecorder> intent_diff;
    std::shared_ptr<EventTimeline> timeline;
    std::shared_ptr<NetworkSettings> network_policy;
    std::shared_ptr<SkillScanner> skill_scanner;
    std::shared_ptr<PolicyUpdater> policy;
    std::shared_ptr<KeyRoutes> key_routes;
};

// Serves one connection to its end. Success also for a client that left before sending a line, an
// invalid request (answered) and a subscriber that went away; an error for a failed read or
// write, an idle connection, a line that is not UTF-8 or is too long (the last one answered).
boost::asio::awaitable<Result<void>> handle_client(Socket socket, ClientHandles handles, Limits limits);

// The answer to one request that does not subscribe.
boost::asio::awaitable<DaemonMessage> answer(const ClientRequest& request, const ClientHandles& handles);

// The protocol line of a message: compact JSON and one "\n".
Result<std::string> serialise_line(const DaemonMessage& message);

// Writes the message as one line; with a timeout, a write that does not finish within it fails.
boost::asio::awaitable<Result<void>> send_msg(Socket& socket, const DaemonMessage& message);
boost::asio::awaitable<Result<void>> send_msg(Socket& socket, const DaemonMessage& message,
                                              std::chrono::milliseconds timeout);

}  // namespace hv::ipc
