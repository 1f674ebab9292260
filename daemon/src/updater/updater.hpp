#pragma once
// The update checker: fetches the signed update manifest over HTTPS, verifies its Ed25519
// signature, and stages a newer release binary (size and SHA-256 checked) in the staging
// directory. It never installs or runs what it stages.
//
// What is signed: the manifest's "payload" serialised again as compact JSON with its members in
// the order received (the form `nlohmann::ordered_json::dump()` writes), not the bytes as sent.
// Signers sign that form and should keep floating-point numbers out of the payload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::updater {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kPlatform = "linux-x86_64";

inline constexpr std::string_view kIntervalClamped = "Update check interval out of range — clamped";
// The interval between checks, whatever the configuration says (0 would run them back to back).
inline constexpr uint64_t kMinIntervalSecs = 10;
inline constexpr uint64_t kMaxIntervalSecs = 604'800;
inline constexpr std::string_view kChecking = "Checking for updates";
inline constexpr std::string_view kPlatformMismatch = "Manifest platform mismatch — skipping";
inline constexpr std::string_view kTooOld = "Current version too old for auto-update — manual install required";
inline constexpr std::string_view kUpToDate = "Already up to date";
inline constexpr std::string_view kNewVersion = "New version available";
inline constexpr std::string_view kBinaryStaged = "Update binary verified and staged";
inline constexpr std::string_view kReadyForInstall = "Update staged and ready for install";
inline constexpr std::string_view kDownloadFailed = "Update download/verify failed";
inline constexpr std::string_view kCheckFailed = "Update check failed";

// The published state; all six members are always written.
struct UpdateStatusRecord {
    std::string current_version{kVersion};
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> last_check;
    std::optional<std::string> staged_path;
    std::optional<std::string> release_notes;
};

// The record behind its reader-writer lock, written only by the checker.
struct UpdateStatus {
    mutable std::shared_mutex mu;
    UpdateStatusRecord record;

    UpdateStatusRecord snapshot() const {
        std::shared_lock lk(mu);
        return record;
    }
    std::string to_json() const;
};

// Wakes the update task for a check at once. Pulls while a check runs coalesce into one more
// check after it.
class CheckTrigger {
public:
    // Any thread.
    void pull();
    // Waits `d`, or less when pulled (also when pulled before the wait began).
    async::Task<void> wait(std::chrono::milliseconds d);

private:
    struct Waiter;
    std::mutex mu_;
    bool pending_ = false;
    std::shared_ptr<Waiter> waiter_;
};

// The manifest's payload: its value with members in received order, and the first member name
// given twice at its top level, if any.
struct ManifestPayload {
    json::Value value;
    std::optional<std::string> duplicate;
};

struct SignedUpdateManifest {
    ManifestPayload payload;
    std::string signature;  // hex, either letter case
};

struct UpdateManifest {
    std::string version;
    std::string platform;
    std::string download_url;
    std::string sha256;
    uint64_t size_bytes = 0;
    std::string release_notes;
    std::optional<std::string> min_version;
};

class UpdateChecker {
public:
    struct Options {
        std::chrono::milliseconds first_delay{60'000};
        // The pause between checks is the interval, never shorter than this.
        std::chrono::milliseconds min_pause{10'000};
        std::chrono::milliseconds manifest_timeout{30'000};
        std::chrono::milliseconds download_timeout{300'000};
        // A larger manifest is refused unread.
        std::size_t max_manifest_bytes = std::size_t{1} << 20;
        // Trusted authorities; none: SSL_CERT_FILE, else the system store.
        std::optional<std::filesystem::path> ca_file;
        // Where the final fsync, chmod and rename run; none: inline.
        std::optional<async::Executor> blocking;
    };

    // Chooses the staging directory from the effective uid; checks neither URL nor key (every
    // check does).
    static std::shared_ptr<UpdateChecker> new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                       std::optional<std::string> public_key_hex);
    static std::shared_ptr<UpdateChecker> new_with_key(std::string manifest_url, uint64_t check_interval_secs,
                                                       std::optional<std::string> public_key_hex, Options options);

    const std::shared_ptr<UpdateStatus>& status() const { return status_; }
    const std::shared_ptr<CheckTrigger>& trigger() const { return trigger_; }
    const std::string& manifest_url() const { return manifest_url_; }
    // The configured interval held to kMinIntervalSecs ... kMaxIntervalSecs (one WARN
    // "Update check interval out of range — clamped" at construction when it had to be moved).
    uint64_t check_interval_secs() const { return interval_; }
    const std::filesystem::path& staging_dir() const { return staging_dir_; }

    // The endless task: the first check after `first_delay`, then one after each pause; a pull
    // of the trigger starts one at once.
    static async::Task<void> run(std::shared_ptr<UpdateChecker> self);
    // One check. Platform mismatch, too old, up to date and a failed download are published,
    // not returned.
    async::Task<Result<void>> check_once();
    Result<UpdateManifest> verify_and_extract(const SignedUpdateManifest& signed_manifest) const;
    // The staged file's path.
    async::Task<Result<std::filesystem::path>> download_and_verify(const UpdateManifest& manifest);
    static bool is_newer(std::string_view current, std::string_view candidate);

    UpdateChecker(std::string url, uint64_t interval, std::optional<std::string> key, Options options);

private:
    std::chrono::milliseconds pause() const;

    std::string manifest_url_;
    uint64_t interval_;
    std::optional<std::string> key_;
    Options options_;
    std::filesystem::path staging_dir_;
    std::shared_ptr<UpdateStatus> status_ = std::make_shared<UpdateStatus>();
    std::shared_ptr<CheckTrigger> trigger_ = std::make_shared<CheckTrigger>();
    // The newest version a verified manifest named in this run (the task's own).
    std::optional<std::string> latest_verified_;
};

}  // namespace hv::updater

template <>
struct hv::json::Codec<hv::updater::ManifestPayload> {
    static void write(Writer& w, const hv::updater::ManifestPayload& p) { w.value(p.value); }
    static bool read(Reader& r, hv::updater::ManifestPayload& p);
};

template <>
struct hv::json::Record<hv::updater::SignedUpdateManifest> {
    using T = hv::updater::SignedUpdateManifest;
    static constexpr std::string_view name = "SignedUpdateManifest";
    static constexpr auto fields = std::make_tuple(field("payload", &T::payload), field("signature", &T::signature));
};

template <>
struct hv::json::Record<hv::updater::UpdateManifest> {
    using T = hv::updater::UpdateManifest;
    static constexpr std::string_view name = "UpdateManifest";
    static constexpr auto fields =
        std::make_tuple(field("version", &T::version), field("platform", &T::platform),
                        field("download_url", &T::download_url), field("sha256", &T::sha256),
                        field("size_bytes", &T::size_bytes), field("release_notes", &T::release_notes),
                        field("min_version", &T::min_version));
};

template <>
struct hv::json::Record<hv::updater::UpdateStatusRecord> {
    using T = hv::updater::UpdateStatusRecord;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields =
        std::make_tuple(field("current_version", &T::current_version), field("latest_version", &T::latest_version),
                        field("update_available", &T::update_available), field("last_check", &T::last_check),
                        field("staged_path", &T::staged_path), field("release_notes", &T::release_notes));
};
