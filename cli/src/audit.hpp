#pragma once
// The audit log commands: the newest entries, the chain check and the export to a file.
#include <cstdint>
#include <string>

#include "client.hpp"
#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

// An entry's payload as compact JSON ("null" without one), cut after 60 bytes (back to the start
// of a character that byte 60 falls inside) and then ended by "…".
std::string audit_summary(const Json& entry);
std::string render_audit(const Json& entries);
std::string render_audit_verify(const Json& verdict);

Result<void> cmd_audit_recent(const std::string& api, uint64_t limit, Printer& out);
// A chain that is not verified prints its lines and then fails, so that scripts see the break.
Result<void> cmd_audit_verify(const std::string& api, Printer& out);
// The export body as the daemon sent it, into a temporary file beside `file` that replaces it
// only once the whole 2xx body has arrived: a refused or cut export leaves `file` as it was.
Result<void> cmd_audit_export(const std::string& api, const std::string& file, Printer& out);

}  // namespace hv::cli
