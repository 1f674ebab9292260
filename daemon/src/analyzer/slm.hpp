#pragma once
// The language-model judge: hands a provenance graph to the backend of its mode (a local
// Ollama-style server, the Gemini API, or an on-device model whose answer is a tool call) and
// turns the answer into a verdict; records every judged prompt in the training dataset when
// capture is on, and pushes an on-device verdict's checked kernel rules to the command channel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "analyzer/edge_brain.hpp"
#include "analyzer/slm_verdict.hpp"
#include "config/config.hpp"
#include "ebpf_loader/command.hpp"

namespace hv::http {
class Client;
}

namespace hv::analyzer {

class ProvenanceGraph;
struct SessionPolicy;
class DatasetExporter;

// The action and risk score of a model reply: full Unicode upper-casing, the VERDICT markers
// first, then the bare words.
std::pair<SlmAction, uint32_t> parse_verdict(std::string_view reply);
// The first digit run of at most 100 on the first line that names a risk score.
std::optional<uint32_t> extract_risk_score(std::string_view reply);
// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string truncate_log(std::string_view text, size_t max);

inline constexpr std::string_view kDefaultLocalModel = "gemma3:4b";
inline constexpr std::string_view kEdgeModelName = "functiongemma-hv";
inline constexpr std::size_t kMaxModelReply = std::size_t{8} << 20;

class SlmAnalyzer {
public:
    struct Options {
        std::chrono::milliseconds probe_timeout{5'000};
        std::chrono::milliseconds local_timeout{120'000};
        std::chrono::milliseconds cloud_timeout{60'000};
        // The outbound client (one per judge; each call is a fresh transfer). Made when absent.
        std::shared_ptr<http::Client> http;
        // Where on-device inference runs. A pool of the judge's own when absent.
        std::optional<async::Executor> blocking;
        // Loads the on-device model (EdgeBrain::load when absent).
        std::function<std::expected<std::shared_ptr<EdgeBrain>, std::string>(const std::filesystem::path&)> load_brain;
        // Environment lookup (the process environment when absent).
        std::function<std::optional<std::string>(const char*)> getenv;
    };

    explicit SlmAnalyzer(config::SlmConfig config) : SlmAnalyzer(std::move(config), Options{}) {}
    SlmAnalyzer(config::SlmConfig config, Options options);
    ~SlmAnalyzer();
    SlmAnalyzer(const SlmAnalyzer&) = delete;
    SlmAnalyzer& operator=(const SlmAnalyzer&) = delete;

    const config::SlmConfig& config() const { return config_; }

    // The availability probe of the configured backend; run once at start-up. Records the
    // backend's label and whether it is usable.
    async::Task<void> init();
    bool available() const;
    // The backend's label after init ("gemma3:4b", "gemma3:4b (ollama offline)", ...); none
    // before it and in mode off.
    std::optional<std::string> model_label() const;

    // Keeps a sender of the kernel programs' command channel for the judge's kernel rules,
    // replacing any earlier one.
    void attach_l0(ebpf_loader::CommandSender sender);
    bool has_l0() const;

    // A verdict on `graph`, or none when the model was not consulted or gave no usable answer
    // (each failure is logged). The graph must outlive the call.
    async::Task<std::optional<SlmVerdict>> analyze_graph(const ProvenanceGraph& graph, const SessionPolicy* baseline,
                                                         uint32_t heuristic_score);

    // The backends, with the prompt text (public for tests and benchmarks).
    async::Task<std::optional<SlmVerdict>> call_ollama(std::string prompt);
    async::Task<std::optional<SlmVerdict>> call_gemini(std::string prompt);
    async::Task<std::optional<SlmVerdict>> call_edge(std::string prompt, const ProvenanceGraph& graph);

    // The Gemini key: GEMINI_API_KEY when set to valid, non-empty text, else `[slm] gemini_api_key`
    // when not empty.
    std::optional<std::string> gemini_key() const;
    // The dataset file, when capture runs.
    bool capturing() const;

    struct State;

private:
    const config::SlmConfig config_;
    std::shared_ptr<State> st_;
};

}  // namespace hv::analyzer
