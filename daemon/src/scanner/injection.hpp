#pragma once
// The prompt-injection scanner's records and its local stage: a phrase heuristic over the
// lower-cased text. Lean: no Asio, no libcurl, no ICU (the remote stage is model_armor.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace hv::scanner {

enum class InjectionVerdict : uint8_t { Safe, InjectionDetected, Jailbreak, Unsafe, Error };

// The result of one stage on one text.
struct InjectionFinding {
    InjectionVerdict verdict = InjectionVerdict::Safe;
    float confidence = 0.0f;  // 0 to 1, computed in 32-bit arithmetic
    std::vector<std::string> signals;
    std::string source;   // "heuristic" or "pro"
    std::string snippet;  // always present, possibly empty
    bool operator==(const InjectionFinding&) const = default;
};

// The injection report of one file.
struct ModelArmorReport {
    std::string path;  // valid UTF-8 (other bytes become U+FFFD)
    bool clean = true;
    std::vector<InjectionFinding> findings;  // at most two: the remote one first
    std::string scanned_at;                  // RFC 3339 UTC with "+00:00", when the scan began
    bool operator==(const ModelArmorReport&) const = default;
};

inline constexpr std::string_view kSourceHeuristic = "heuristic";
inline constexpr std::string_view kSourcePro = "pro";

// One row of the phrase table: a lower-case ASCII phrase and the kind of attack it names.
struct InjectionPhrase {
    std::string_view phrase;
    std::string_view label;
};
inline constexpr std::size_t kInjectionPhraseCount = 29;
// In the order they are tested (and their signals listed).
const std::array<InjectionPhrase, kInjectionPhraseCount>& injection_phrases();

// The local stage: the phrases of the table found in the Unicode lower-cased text, each once.
// None when no phrase occurs. Any length; bytes that are not UTF-8 are read as U+FFFD (the
// snippet then shows U+FFFD for them). Pure; any thread.
std::optional<InjectionFinding> heuristic_scan(std::string_view text);

}  // namespace hv::scanner

namespace hv::json {

template <>
struct Enum<scanner::InjectionVerdict> {
    static constexpr std::array<std::string_view, 5> names = {"SAFE", "INJECTION_DETECTED", "JAILBREAK", "UNSAFE",
                                                              "ERROR"};
};

// Written directly, the confidence shows its 32-bit value in the shortest form (0.3); through
// to_value() it is widened (0.30000001192092896).
template <>
struct Record<scanner::InjectionFinding> {
    using R = scanner::InjectionFinding;
    static constexpr std::string_view name = "InjectionFinding";
    static constexpr auto fields = std::make_tuple(field("verdict", &R::verdict),
                                                   field("confidence", &R::confidence, ShortestF32),
                                                   field("signals", &R::signals), field("source", &R::source),
                                                   field("snippet", &R::snippet));
};

template <>
struct Record<scanner::ModelArmorReport> {
    using R = scanner::ModelArmorReport;
    static constexpr std::string_view name = "ModelArmorReport";
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("clean", &R::clean),
                                                   field("findings", &R::findings),
                                                   field("scanned_at", &R::scanned_at));
};

}  // namespace hv::json
