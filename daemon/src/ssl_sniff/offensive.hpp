#pragma once
// Does a user prompt ask for offensive security work? A fixed phrase list, then five
// verb-and-object rules, over a normalised text (leetspeak digits mapped, punctuation removed,
// whitespace collapsed, ASCII lower-cased). Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace hv::ssl_sniff {

// The category: "shellcode_generation", "exploit_development", "evasion_techniques",
// "credential_harvesting", "malware_creation" or "network_attacks"; none for an ordinary prompt.
std::optional<std::string_view> detect_offensive_prompt(std::string_view prompt);

// The normalised form the tests compare (exposed for tests and the benchmark).
std::string normalize_offensive_text(std::string_view text);

}  // namespace hv::ssl_sniff
