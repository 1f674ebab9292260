#pragma once
// The signed pattern feed: one JSON file fetched over HTTPS, its Ed25519 signature checked
// against the configured public key, its payload compiled and swapped into the PatternStore.
// Any failure before the swap leaves the store as it was.
//
// The file: {"payload": "<PatternPayload as a JSON text>", "signature": "<128 hex digits>"}.
// The signature covers the payload string's decoded value (escapes resolved) as UTF-8 bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"
#include "proxy/pattern_store.hpp"

namespace hv::proxy {

inline constexpr std::string_view kReloadFailed = "Pattern hot-reload failed";
inline constexpr std::string_view kFetching = "Fetching pattern update";
inline constexpr std::string_view kReloadComplete = "Pattern hot-reload complete";
inline constexpr std::string_view kInjectionCompiled = "Compiled injection patterns from remote";
inline constexpr std::string_view kResponseCompiled = "Compiled response filter patterns from remote";
inline constexpr std::string_view kSignatureVerified = "Pattern file signature verified";

inline constexpr std::string_view kUrlNotHttps = "Pattern reload URL must be HTTPS";
inline constexpr std::string_view kFetchFailed = "Failed to fetch pattern file";
inline constexpr std::string_view kFetchStatus = "Pattern fetch returned HTTP ";
inline constexpr std::string_view kSignedFileInvalid = "Failed to parse signed pattern JSON";
inline constexpr std::string_view kPayloadInvalid = "Failed to parse pattern payload JSON";
inline constexpr std::string_view kSchemaUnsupported = "Unsupported pattern schema version: ";
inline constexpr std::string_view kDowngradeRefused = "Pattern feed downgrade refused: published_at ";
inline constexpr std::string_view kKeyPlaceholder =
    "Ed25519 public key is all zeros (placeholder). Set a real key via [pattern_reload].public_key_hex in daemon.toml";
inline constexpr std::string_view kKeyHexInvalid = "Invalid public key hex";
inline constexpr std::string_view kKeyLength = "Ed25519 public key must be 32 bytes, got ";
inline constexpr std::string_view kKeyNotPoint = "Invalid Ed25519 public key";
inline constexpr std::string_view kSignatureHexInvalid = "Invalid signature hex";
inline constexpr std::string_view kSignatureLength = "Ed25519 signature must be 64 bytes, got ";
inline constexpr std::string_view kSignatureMismatch =
    "Ed25519 signature verification failed — pattern file may be tampered";

// The signed feed file as read.
struct SignedPatternFile {
    std::string payload;    // the decoded string value: what the signature covers
    std::string signature;  // hex, either letter case
};


class PatternReloader {
public:
    struct Options {
        // Before the first attempt.
        std::chrono::milliseconds first_delay{30'000};
        // The pause after an attempt is `check_interval_secs`, but never shorter than this.
        std::chrono::milliseconds min_pause{60'000};
        // The whole request: connection, headers and body.
        std::chrono::milliseconds timeout{30'000};
        // A larger file is refused unread.
        std::size_t max_file_bytes = std::size_t{8} << 20;
        // Trusted authorities for the feed's server; none: SSL_CERT_FILE, else the system store.
        std::optional<std::filesystem::path> ca_file;
    };

    PatternReloader(std::shared_ptr<PatternStore> store, std::string url, std::optional<std::string> public_key_hex,
                    uint64_t check_interval_secs);
    PatternReloader(std::shared_ptr<PatternStore> store, std::string url, std::optional<std::string> public_key_hex,
                    uint64_t check_interval_secs, Options options);

    // The endless task: the first attempt after `first_delay`, then one `pause()` after the end of
    // each attempt. A failed attempt logs WARN "Pattern hot-reload failed" with `err`, the
    // outermost message of its error.
    static async::Task<void> run(std::shared_ptr<PatternReloader> self);

    // One fetch-verify-swap attempt. The store is written only when everything before the swap
    // succeeded.
    async::Task<Result<void>> reload_once();

    // The file's signature against the configured key.
    Result<void> verify_signature(const SignedPatternFile& file) const;

    std::chrono::milliseconds pause() const;

private:
    // Steps after the fetch: read, verify, compile, swap.
    Result<void> apply(std::string_view body);

    std::shared_ptr<PatternStore> store_;
    std::string url_;
    std::optional<std::string> public_key_hex_;
    uint64_t check_interval_secs_;
    Options options_;
};

}  // namespace hv::proxy
