#pragma once
// The compliance evidence documents: SOC 2 Type II, NIST AI RMF 1.0, ISO/IEC 27001:2022 and a
// one-page summary. Every figure is read afresh from the stores and engines of the state while
// the document member that shows it is built; nothing is cached, changed, locked or audited
// here. A source that fails degrades to a count or a verdict, never to an error.
//
// The builders block on store reads: call them on the blocking pool.
#include <set>
#include <span>
#include <string>

#include "common/json.hpp"

namespace hv::session {
struct Session;
}
namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

// Inserts the display text of each session's agent type into `out` (each distinct text once).
void collect_agent_types(std::span<const session::Session> sessions, std::set<std::string>& out);

json::Value compliance_summary_document(const ApiState& state);
json::Value soc2_document(const ApiState& state);
json::Value nist_document(const ApiState& state);
json::Value iso27001_document(const ApiState& state);

}  // namespace hv::api::routes
