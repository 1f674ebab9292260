#pragma once
// The prompt-injection scanner's remote stage and its file scan.
//
// The remote stage posts a text to the vendor's scanning proxy (`[model_armor] proxy_endpoint`)
// with the user's sign-in credential from a token slot, and turns the verdict into a finding
// with source "pro". It runs only in mode "pro" with a credential in the slot; every failure
// yields no finding and one log record, so callers keep their heuristic result. The credential
// goes only over https, or over plain http to a loopback address.
//
//   auto client = ModelArmorClient::with_auth_token(cfg.model_armor, slot);
//   auto finding = co_await client->scan_prompt(text);
//   auto report = co_await scan_file_for_injection_with_client(path, client, blocking_pool);
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "config/config.hpp"
#include "scanner/injection.hpp"

namespace hv::http {
class Client;
}

namespace hv::scanner {

// Log records of the remote stage.
inline constexpr std::string_view kProNoToken = "Model Armor pro: no auth token — user not logged in, skipping";
inline constexpr std::string_view kProUnauthorized = "Model Armor pro: 401 Unauthorized — re-authenticate in the app";
inline constexpr std::string_view kProxyUnexpected = "Model Armor proxy: unexpected response";
inline constexpr std::string_view kProxyRequestFailed = "Model Armor proxy: request failed";
inline constexpr std::string_view kProxyParseFailed = "Model Armor proxy: failed to parse response";
// The `err` of kProxyRequestFailed when the endpoint is plain http to a host off this machine.
inline constexpr std::string_view kPlainHttpRefused = "refusing to send the credential over plain http";

inline constexpr std::chrono::milliseconds kRemoteScanTimeout{5'000};
inline constexpr std::size_t kRemoteScanIdleConnections = 4;
inline constexpr std::size_t kRemoteScanMaxChars = 40'000;
inline constexpr std::size_t kRemoteReplyMaxBytes = std::size_t{4} << 20;
// Files above this are reported clean without being read.
inline constexpr std::size_t kInjectionFileMaxBytes = std::size_t{16} << 20;

// The user's sign-in credential for the remote scanning service (never one of the daemon's own
// API tokens). Empty, or an empty text: not signed in. The lock is held only to copy or replace.
struct TokenSlot {
    mutable std::shared_mutex mu;
    std::optional<std::string> token;  // empty at start-up

    std::optional<std::string> get() const {
        std::shared_lock lk(mu);
        return token;
    }
    void set(std::optional<std::string> credential) {
        std::unique_lock lk(mu);
        token = std::move(credential);
    }
};

class ModelArmorClient {
public:
    // With a fresh, empty token slot of its own.
    static std::shared_ptr<ModelArmorClient> create(config::ModelArmorConfig config);
    // Sharing `token` with whoever made it.
    static std::shared_ptr<ModelArmorClient> with_auth_token(config::ModelArmorConfig config,
                                                             std::shared_ptr<TokenSlot> token);

    ModelArmorClient(config::ModelArmorConfig config, std::shared_ptr<TokenSlot> token);
    ~ModelArmorClient();
    ModelArmorClient(const ModelArmorClient&) = delete;
    ModelArmorClient& operator=(const ModelArmorClient&) = delete;

    const config::ModelArmorConfig& config() const { return config_; }
    const std::shared_ptr<TokenSlot>& token_slot() const { return token_; }

    // The remote verdict on the first 40,000 characters of `text`, or none (mode "heuristic",
    // no credential, or a failed exchange, each logged as the stage says). `text` is read before
    // this returns; the client must outlive the await. Never throws.
    async::Task<std::optional<InjectionFinding>> scan_prompt(std::string_view text) const;

    // The finding a sanitization-result reply makes for the text that was sent: none unless
    // `sanitizationResult.filterMatchState` is "MATCH_FOUND".
    static std::optional<InjectionFinding> parse_sanitization_result(const json::Value& reply, std::string_view text);

private:
    struct Outgoing;
    async::Task<std::optional<InjectionFinding>> scan_prompt_pro(std::shared_ptr<Outgoing> out) const;
    std::shared_ptr<http::Client> http() const;

    const config::ModelArmorConfig config_;
    std::shared_ptr<TokenSlot> token_;
    // Built on the first request that goes out (5 s per request, at most 4 idle connections).
    mutable std::once_flag http_once_;
    mutable std::shared_ptr<http::Client> http_;
};

// The skill scans' settings: the `[model_armor]` section when it was enabled at start-up, and
// the token slot start-up created.
struct SkillScanMa {
    std::optional<config::ModelArmorConfig> config;
    std::shared_ptr<TokenSlot> token;
};

// Sets the process-wide skill-scan settings once; a later call leaves the first in place.
void init_skill_scan_ma(std::optional<config::ModelArmorConfig> config, std::shared_ptr<TokenSlot> token);
// What the first init_skill_scan_ma stored; none before it ran.
std::optional<SkillScanMa> skill_scan_ma();
// A client on the skill-scan settings' section and slot; null when there is no section (the
// remote stage is then skipped).
std::shared_ptr<ModelArmorClient> skill_scan_client();

// The remote stage with `config`'s endpoint and mode and the skill scans' token slot (a fresh,
// empty one before start-up set it). `text` is read before this returns.
async::Task<std::optional<InjectionFinding>> model_armor_scan(std::string_view text,
                                                              const config::ModelArmorConfig& config);

// The report of one file from the findings of its two stages: the remote one first, then the
// heuristic one unless the first is "pro" (a remote verdict replaces the local one).
ModelArmorReport injection_report(std::string path, std::string scanned_at, std::optional<InjectionFinding> remote,
                                  std::optional<InjectionFinding> heuristic);

// The injection report of a file the caller has read: `text` (valid UTF-8) is none when it could
// not be read, which makes the report clean. The remote finding comes from `client` when given.
// With `blocking`, the heuristic runs there.
async::Task<ModelArmorReport> scan_text_for_injection(std::string path_text, std::string scanned_at,
                                                      std::optional<std::string> text,
                                                      std::shared_ptr<ModelArmorClient> client,
                                                      std::optional<async::Executor> blocking = std::nullopt);

// The injection report of one file: the remote finding first (when `config` or `client` is
// given and it returns one), then the heuristic one unless the first is "pro". The file is
// opened as safe_open::open_scanned does; one that cannot be read as a regular file, or holds
// more than 16 MiB, is reported clean; bytes that are not UTF-8 are scanned as U+FFFD. With
// `blocking`, the read and the heuristic run there.
async::Task<ModelArmorReport> scan_file_for_injection(std::filesystem::path path,
                                                      std::optional<config::ModelArmorConfig> config,
                                                      std::optional<async::Executor> blocking = std::nullopt);
async::Task<ModelArmorReport> scan_file_for_injection_with_client(std::filesystem::path path,
                                                                  std::shared_ptr<ModelArmorClient> client,
                                                                  std::optional<async::Executor> blocking = std::nullopt);

}  // namespace hv::scanner
