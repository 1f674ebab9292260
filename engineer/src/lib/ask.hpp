#pragma once
// One agent turn: an operator message, a tool-calling conversation with the agent's model server,
// and the model's answer with the proposals it recorded. Nothing is kept between turns.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config.hpp"
#include "lib/tools.hpp"

namespace hv::engineer {

struct AskResult {
    std::string reply;
    std::vector<Proposal> proposals;
};

// The request id of the log lines: FNV-1a 64 of the text, low 32 bits, 8 lower-case hex digits.
std::string call_id(std::string_view text);

inline constexpr int kMaxToolRounds = 10;

struct AskOptions {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{300'000};
    ConsultSecurity::Options consult{};
};

// Blocks the calling thread for the whole turn. The failure's text is the one the error line on
// standard error shows ("MaxTurnError: (reached max turn limit: 10)", "CompletionError: ...").
std::expected<AskResult, std::string> ask(const EngineerConfig& config, std::string_view message);
std::expected<AskResult, std::string> ask(const EngineerConfig& config, std::string_view message,
                                          const AskOptions& options);

// The system prompt of every turn.
std::string_view system_prompt();

}  // namespace hv::engineer

template <>
struct hv::json::Record<hv::engineer::Proposal> {
    static constexpr std::string_view name = "Proposal";
    static constexpr auto fields = std::make_tuple(field("kind", &hv::engineer::Proposal::kind),
                                                   field("target", &hv::engineer::Proposal::target),
                                                   field("reason", &hv::engineer::Proposal::reason));
};
template <>
struct hv::json::Record<hv::engineer::AskResult> {
    static constexpr std::string_view name = "AskResult";
    static constexpr auto fields = std::make_tuple(field("reply", &hv::engineer::AskResult::reply),
                                                   field("proposals", &hv::engineer::AskResult::proposals));
};
