#pragma once
// The API token store: the BLAKE3 digests of the full and the read-only bearer token,
// their digest files, the start-up bootstrap that makes missing tokens and hands the raw
// values to local clients through the raw-token files, and the token check of requests.
//
// The daemon never keeps a raw token; presented tokens are digested and compared.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::api {

// What a token may do.
enum class TokenScope { ReadOnly, Full };

// One digest slot: an optional 64-character lowercase hex digest behind a reader-writer
// lock that is held only for a copy or a comparison. `writer` serialises the two writers
// of the full slot (registration, rotation) across their file write, so that readers never
// wait for the disk and memory follows disk in the same order.
struct DigestSlot {
    mutable std::shared_mutex mu;
    std::optional<std::string> digest;
    std::mutex writer;

    std::optional<std::string> get() const;
    bool has() const;
    bool matches(std::string_view digest) const;
    void set(std::string digest);
    // Empties the slot; only the start-up bootstrap does, before it makes a new token.
    void set_none();
};

// Outcome of registration and rotation.
enum class TokenChange {
    Done,
    Conflict,       // registration: a full token exists already
    Unchanged,      // rotation: the new token equals the current one
    PersistFailed,  // the digest file could not be written; nothing changed
};

// The two slots. A default-constructed AuthState has no slots (the token check answers 500);
// AuthState::load makes one. Copies share both slots.
class AuthState {
public:
    AuthState() = default;

    // Loads both digests from their files ("AuthState::new"). Blocking (file reads).
    static AuthState load();

    // The stored digest of one digest file, or none (missing, unreadable, empty, malformed,
    // or a file in the temporary directory that belongs to another user).
    static std::optional<std::string> rehydrate(const std::filesystem::path& digest_file);

    // Makes the slot's token when the slot is empty: stores the digest, writes the digest file
    // and the raw-token files of `name`. Returns whether it made one. Blocking.
    bool ensure_one(DigestSlot& slot, const std::filesystem::path& digest_file, std::string_view name);
    // The start-up bootstrap of the full token ("api-token"), then the read-only one.
    void ensure_self_token();

    bool valid() const { return full_ && readonly_; }
    bool is_active() const;
    // The scope a presented raw token grants, or none.
    std::optional<TokenScope> validate_scope(std::string_view token) const;
    // Installs the first full token; the digest file is written before memory changes. Blocking.
    // `before_commit` runs once the change is sure to be tried and its new digest file written,
    // before that replaces the old one (an audit entry); its error changes nothing and gives
    // PersistFailed.
    TokenChange register_token(std::string_view token, const std::function<Result<>()>& before_commit = {});
    // Replaces the full token; the digest file is written before memory changes. Blocking.
    // `before_commit` as for register_token.
    TokenChange rotate_token(std::string_view token, const std::function<Result<>()>& before_commit = {});

    DigestSlot& full() const { return *full_; }
    DigestSlot& readonly() const { return *readonly_; }

private:
    std::shared_ptr<DigestSlot> full_;
    std::shared_ptr<DigestSlot> readonly_;
};

// The digest files of the full and of the read-only token.
std::filesystem::path token_store_path();
std::filesystem::path readonly_token_store_path();
// The raw-token files of a token name ("api-token", "api-token-readonly"), in writing order.
std::vector<std::filesystem::path> raw_token_client_paths_named(std::string_view name);
// The same for an explicit situation (root or not, HOME or none, temporary directory).
std::vector<std::filesystem::path> raw_token_paths_for(std::string_view name, bool root, const char* home,
                                                      const std::filesystem::path& temp);

// A new raw token: 32 bytes of /dev/urandom as 64 lowercase hex characters.
Result<std::string> generate_raw_token();

// True when `text` is exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);

// Writes a digest file: temporary file beside it, data and metadata flushed, renamed over
// the target, the directory flushed. Never follows a link; an existing file of ours keeps
// its mode, anything else gets a new file of mode 0600. Blocking.
Result<> persist_hash(const std::filesystem::path& file, std::string_view text,
                      const std::function<Result<>()>& before_rename = {});
// Writes a raw-token file whole (see common/whole_file.hpp), mode 0600: refused when the path is
// a link, not a regular file or another user's file. Blocking.
Result<> write_raw_token(const std::filesystem::path& file, std::string_view token);

// True when `token` survives the trip through an Authorization header to the token check:
// tab and printable ASCII only, and no space or tab at the end (the HTTP parser trims those).
bool is_presentable_token(std::string_view token);

// The scope a request needs.
TokenScope required_scope(std::string_view method, std::string_view path);
// True for the paths that pass the token check whatever the method.
bool is_public_path(std::string_view path);

inline constexpr std::string_view kFullTokenMissing = "API full token file missing — a new token was issued";

// Refusal texts of the token check.
inline constexpr std::string_view kAuthMisconfigured = "Auth misconfigured";
inline constexpr std::string_view kNotActivated = "API not yet activated — call /api/v1/auth/register first";
inline constexpr std::string_view kMissingBearer = "Missing Authorization: Bearer <token> header";
inline constexpr std::string_view kInvalidBearer = "Invalid bearer token";
inline constexpr std::string_view kReadOnlyDenied =
    "This token is read-only; a full-scope token is required to modify policy";

// The decision of the token check for one request.
struct AuthDecision {
    unsigned status = 0;  // 0: pass on
    std::string_view body;
    // The token a passed request came with; none for a path that needs no token.
    std::optional<TokenScope> scope;
    bool pass() const { return status == 0; }
};

// Checks one request. `auth` is the check's own copy of the store, `authorization` the first
// Authorization header value (null when there is none).
AuthDecision check_request(const AuthState& auth, std::string_view method, std::string_view path,
                           const std::string_view* authorization);

}  // namespace hv::api
