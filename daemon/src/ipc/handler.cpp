#include "ipc/handler.hpp"


#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace hv::ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidRequest = "Invalid request: ";
constexpr std::string_view kInvalidIntent = "Invalid IntentRecord: ";
// Answer to a request whose engine is not part of this daemon (yet).
constexpr std::string_view kNotSupported = "Request not supported by this daemon: ";

constexpr std::uint64_t kEventWindowSecs = 3600;
constexpr std::uint64_t kDefaultEventLimit = 100;
constexpr std::uint64_t kMaxEventLimit = 1000;

DaemonMessage not_supported(ClientRequest::Type type) {
    return DaemonMessage::error(std::string(kNotSupported) + std::string(ClientRequest::type_name(type)));
}

// The requests whose effect belongs to an engine the server does not hold yet. Each case is the
// place where that engine will be called; until then the request is refused, never answered "ok".
DaemonMessage pending_engine(const ClientRequest& request, const ClientHandles& handles) {
    log::debug("Unhandled request type (stub)", {{"request", request.debug()}});
    switch (request.type) {
        case ClientRequest::Type::AddComment:      // the event timeline's comments
        default:
            return not_supported(request.type);
    }
}

DaemonMessage update_policy(const ClientRequest& request, const ClientHandles& handles) {
    if (!handles.policy) return not_supported(request.type);
    static const json::Value kNoValue;
    auto refused = handles.policy->update_policy(request.action, request.value ? *request.value : kNoValue);
    if (refused) return DaemonMessage::error(std::move(*refused));
    return DaemonMessage::ok();
}

constexpr std::string_view kEmptyKey = "key_value must not be empty";
constexpr std::string_view kKeyRouteAdded = "DLP key route added via IPC";
constexpr std::string_view kKeyRouteRemoved = "DLP key route removed via IPC";

// An empty key would be found in every payload, so it is refused.
DaemonMessage add_key_route(const ClientRequest& request, const ClientHandles& handles) {
    if (!handles.key_routes) return not_supported(request.type);
    if (request.key_value.empty()) return DaemonMessage::error(std::string(kEmptyKey));
    handles.key_routes->add_route(request.key_name, request.key_value, request.destination);
    log::info(kKeyRouteAdded, {{"key", request.key_name}, {"dest", request.destination}});
    return DaemonMessage::ok();
}

DaemonMessage remove_key_route(const ClientRequest& request, const ClientHandles& handles) {
    if (!handles.key_routes) return not_supported(request.type);
    if (!handles.key_routes->remove_route(request.key_name))
        return DaemonMessage::error("No key route named '" + request.key_name + "'");
    log::info(kKeyRouteRemoved, {{"key", request.key_name}});
    return DaemonMessage::ok();
}

DaemonMessage record_intent(const ClientRequest& request, const ClientHandles& handles) {
    if (!handles.intent_diff) return not_supported(request.type);
    auto record = json::from_json<IntentRecord>(json::dump(request.record));
    if (!record) return DaemonMessage::error(std::string(kInvalidIntent) + record.error().message);
    log::debug("MCP proxy intent recorded",
               {{"session", record->session_id}, {"tool", record->tool_name}, {"intent", record->intent}});
    handles.intent_diff->record_intent(std::move(*record));
    return DaemonMessage::ok();
}

void close_connection(Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Streams every broadcast line from now on until a write fails or the channel closes.
asio::awaitable<Result<void>> stream(Socket& socket, BroadcastRing& ring, const Limits& limits) {
    // The cursor is taken first, so that every line broadcast after the client has read
    // "subscribed" reaches it.
    auto rx = ring.subscribe();
    if (auto sent = co_await send_msg(socket, DaemonMessage::subscribed(), limits.idle_timeout); !sent) co_return sent;
    // Lines that are already waiting go out in one write (up to about 64 KiB), not one each.
    constexpr size_t kStreamBatchBytes = 64 * 1024;
    std::string batch;
    for (;;) {
        auto item = co_await rx.recv();
        bool closed = false;
        batch.clear();
        for (;;) {
            if (auto line = std::get_if<Line>(&item)) {
                batch += **line;
            } else if (auto lag = std::get_if<BroadcastRing::Lagged>(&item)) {
                log::warn("Subscriber lagged, dropping events", {{"n", lag->missed}});
            } else if (std::holds_alternative<BroadcastRing::Closed>(item)) {
                closed = true;
                break;
            } else {
                break;  // Empty: nothing more is waiting
            }
            if (batch.size() >= kStreamBatchBytes) break;
            item = rx.try_recv();
        }
        if (!batch.empty() && !co_await write_all(socket, batch)) co_return Result<void>{};
        if (closed) co_return Result<void>{};
    }
}

}  // namespace

Result<std::string> serialise_line(const DaemonMessage& message) {
    std::string out;
    out.reserve(128);
    try {
        message.append_json(out);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    out.push_back('\n');
    return out;
}

asio::awaitable<Result<void>> send_msg(Socket& socket, const DaemonMessage& message) {
    auto line = serialise_line(message);
    if (!line) co_return fail(std::move(line.error()));
    co_return co_await write_all(socket, *line);
}

namespace {

// The requests answered without waiting on anything.
DaemonMessage answer_now(const ClientRequest& request, const ClientHandles& handles) {
    using T = ClientRequest::Type;
    switch (request.type) {
        case T::GetStatus:
            return DaemonMessage::status(json::Value{{"status", "running"}});
        case T::SetNetworkMode:
            if (!handles.network_policy) return not_supported(request.type);
            handles.network_policy->set_network_mode(request.network_mode);
            log::info("Network mode updated via IPC", {{"mode", network_mode_display(request.network_mode)}});
            return DaemonMessage::network_mode(request.network_mode);
        case T::GetNetworkMode:
            if (!handles.network_policy) return not_supported(request.type);
            return DaemonMessage::network_mode(handles.network_policy->network_mode());
        case T::SetEnforceMode:
            if (!handles.network_policy) return not_supported(request.type);
            handles.network_policy->set_enforce_mode(request.enforce_mode);
            log::info("Enforce mode updated via IPC", {{"mode", enforce_mode_display(request.enforce_mode)}});
            return DaemonMessage::ok();
        case T::RecordIntent:
            return record_intent(request, handles);
        case T::UpdatePolicy:
            return update_policy(request, handles);
        case T::AddKeyRoute:
            return add_key_route(request, handles);
        case T::RemoveKeyRoute:
            return remove_key_route(request, handles);
        case T::ScanSkill:  // answered by answer() when the scanner is held
            return not_supported(request.type);
        case T::AddComment:
            return pending_engine(request, handles);
        default:
            return not_supported(request.type);
    }
}

}  // namespace

asio::awaitable<Result<void>> send_msg(Socket& socket, const DaemonMessage& message, std::chrono::milliseconds timeout) {
    auto line = serialise_line(message);
    if (!line) co_return fail(std::move(line.error()));
    co_return co_await write_all(socket, *line, timeout);
}

asio::awaitable<DaemonMessage> answer(const ClientRequest& request, const ClientHandles& handles) {
    using T = ClientRequest::Type;
    if (request.type == T::GetEvents && handles.timeline) {
        const std::uint64_t limit = request.limit ? std::min(*request.limit, kMaxEventLimit) : kDefaultEventLimit;
        auto events = co_await handles.timeline->all_recent(kEventWindowSecs, static_cast<std::size_t>(limit));
        std::vector<SecurityEvent> list;
        if (events) list = std::move(*events);
        co_return DaemonMessage::of_events(std::move(list));
    }
    if (request.type == T::ScanSkillsAuto && handles.skill_scanner) {
        json::Value result = co_await handles.skill_scanner->scan_all();
        co_return DaemonMessage::skill_scan(std::move(result));
    }
    if (request.type == T::ScanSkill && handles.skill_scanner) {
        json::Value result = co_await handles.skill_scanner->scan_path(request.path);
        co_return DaemonMessage::skill_scan(std::move(result));
    }
    co_return answer_now(request, handles);
}

asio::awaitable<Result<void>> handle_client(Socket socket, ClientHandles handles, Limits limits) {
    auto read = co_await read_request_line(socket, limits);
    Result<void> result;
    switch (read.status) {
        case ReadOutcome::Status::Eof:
            break;
        case ReadOutcome::Status::Failed:
            result = fail(std::move(read.error));
            break;
        case ReadOutcome::Status::TooLong: {
            auto sent = co_await send_msg(
                socket, DaemonMessage::error(std::string(kInvalidRequest) + read.error.message()), limits.idle_timeout);
            result = sent ? Result<void>(fail(std::move(read.error))) : sent;
            break;
        }
        case ReadOutcome::Status::Line: {
            auto request = ClientRequest::parse(read.line);
            if (!request) {
                result = co_await send_msg(socket, DaemonMessage::error(std::string(kInvalidRequest) + request.error()),
                                           limits.idle_timeout);
            } else if (request->type == ClientRequest::Type::Subscribe) {
                result = co_await stream(socket, *handles.broadcast, limits);
            } else {
                DaemonMessage reply = co_await answer(*request, handles);
                result = co_await send_msg(socket, reply, limits.idle_timeout);
            }
            break;
        }
    }
    close_connection(socket);
    co_return result;
}

}  // namespace hv::ipc
