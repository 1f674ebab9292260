#pragma once
// The package vulnerability check the kernel-event loop starts for an agent's install command:
// one OSV query, and for a vulnerable package a threat to the socket subscribers and the SIEM
// targets (awaited) and then a threat_detected audit entry. It reports only; it never blocks the
// install, and nothing of it is kept once it ends.
#include <memory>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "scanner/osv/osv.hpp"

namespace hv::ipc {
class IpcServer;
}
namespace hv::siem {
class SiemForwarder;
}
namespace hv::audit {
class AuditLog;
}

namespace hv::pipeline {

inline constexpr std::string_view kOsvVulnerableInstall = "OSV: vulnerable package install detected!";

// `event_id` is the id of the process_exec event that carried the command.
async::Task<void> osv_check_task(scanner::osv::PackageInstall package, std::string event_id,
                                 std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem,
                                 std::shared_ptr<audit::AuditLog> audit);

}  // namespace hv::pipeline
