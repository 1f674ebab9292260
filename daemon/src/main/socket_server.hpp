#pragma once
// Binding the local socket server: the socket itself, the event timeline it opens and the
// intent-diff engine it creates, the ACL actions of "update_policy", which start-up then shares with the tasks and the API.
#include <filesystem>
#include <memory>

#include "common/async.hpp"
#include "common/error.hpp"

namespace hv::analyzer {
class Timeline;
class IntentDiffEngine;
}  // namespace hv::analyzer
namespace hv::ipc {
class IpcServer;
}
namespace hv::policy {
class NetworkPolicy;
class AclEngine;
}  // namespace hv::policy
namespace hv::secrets {
class DlpEngine;
}

namespace hv::daemon {

inline constexpr std::string_view kIpcListening = "IPC server listening";
inline constexpr std::string_view kSocketPermissions = "Failed to set socket permissions";

struct SocketServer {
    std::shared_ptr<ipc::IpcServer> ipc;
    std::shared_ptr<analyzer::Timeline> timeline;
    std::shared_ptr<analyzer::IntentDiffEngine> intent_diff;
    bool timeline_temporary = false;  // the persistent timeline failed; this one is temporary
};

// IpcServer::bind with the daemon's engines: removes whatever is at `path`, creates its parent
// directories, binds and listens there, sets the socket's mode to 0666, logs "IPC server
// listening", opens the event timeline (a temporary one when the persistent one fails), creates
// the intent-diff engine and starts the accept loop. Returns the error when the
// directory cannot be made or the socket cannot be bound; stops the process ("timeline init
// failed", a FatalError) when not even a temporary timeline opens.
// Store scans of the socket's requests run on `blocking`.
Result<SocketServer> bind_socket_server(const async::Executor& ex, const async::Executor& blocking,
                                        const std::filesystem::path& path,
                                        std::shared_ptr<policy::NetworkPolicy> network_policy,
                                        std::shared_ptr<policy::AclEngine> acl,
                                        std::shared_ptr<secrets::DlpEngine> dlp);

}  // namespace hv::daemon
