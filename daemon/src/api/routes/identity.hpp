#pragma once
// Agent identities: who a session's agent is, where its process sits, what governs it and how
// risky it looks. The /proc readers, the provider table and the risk score are pure; the two
// builders read the session store, the observer and the DLP engine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/session_policy.hpp"
#include "common/json.hpp"

namespace hv::api::agent_identity {

// The provider of an agent type text (lower-cased first; exact match): "anthropic", "openai",
// ..., "unknown" for anything else.
std::string_view agent_provider(std::string_view agent_type);

// Readers of /proc/<pid>/...: none when nothing can be read. Texts that are not UTF-8 have their
// bad bytes replaced by U+FFFD.
std::optional<std::string> read_exe_path(uint32_t pid);
std::optional<std::string> read_cwd(uint32_t pid);
// The trimmed content of comm; none when unreadable or empty.
std::optional<std::string> read_comm(uint32_t pid);
// The "PPid:" line of status.
std::optional<uint32_t> read_ppid(uint32_t pid);
// Process names from the outermost ancestor to the process itself, at most 32.
std::vector<std::string> build_process_tree(uint32_t pid);
inline constexpr size_t kMaxTreeDepth = 32;

// 0 to 100 from the session's observer violations (action_taken "warned" or "blocked"): 20 per
// credential access, 15 per other blocked and 10 per other warned violation (nothing for
// always-allowed targets (policy::is_whitelisted_destination) and for agents starting agents);
// 30 (block) or 10 (redact) for personal data, 25 for secrets.
uint32_t calculate_risk_score(std::span<const analyzer::BaselineViolation> violations, uint64_t pii_count, uint64_t secret_count,
                              bool dlp_block);

// The first word of a tool-call text (split at Unicode white space; the whole text without one).
std::string tool_first_word(std::string_view tool_call);

}  // namespace hv::api::agent_identity

namespace hv::session {
struct Session;
}
namespace hv::api {
struct ApiState;
}

namespace hv::api::agent_identity {

// The full identity of one session (the detail route's reply).
json::Value build_agent_identity(const ApiState& state, const session::Session& s);
// One summary per live session, newest start first (after the store's expiry pass).
json::Value build_all_identities(const ApiState& state);

}  // namespace hv::api::agent_identity
