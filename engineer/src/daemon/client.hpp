#pragma once
// The agent's client of the daemon's HTTP management API, with its bearer-token search.
//
//   auto d = std::make_shared<hv::engineer::Daemon>(hv::engineer::Daemon::from_env_scoped(true));
//   auto status = co_await d->get("/api/v1/status");   // JSON value, or "daemon GET ... -> 401 Unauthorized"
//
// The URL is the plain concatenation of the base and the path. A 2xx body that is empty or not
// JSON is null; any other status is an error naming the method, the path and the status, and the
// reply body is dropped. Nothing retries.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::http {
class Client;
struct Request;
}  // namespace hv::http

namespace hv::engineer {

inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:7700";
// Replies above this are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
inline constexpr std::string_view kReplyTooLarge = "daemon reply larger than 64 MiB";

// The first token of one scope: the variable `env_name` trimmed, else the first non-blank of the
// candidate files (HV_API_TOKEN_FILE for "api-token" only, $HOME/.config/halvorin/, then
// /root/.config/halvorin/ and /var/lib/halvorin/). Unreadable, non-UTF-8, blank files, files that
// are not regular or larger than 64 KiB are passed over silently.
std::optional<std::string> read_first_token(std::string_view env_name, std::string_view file_name);

class Daemon {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{5'000};
        // For the whole exchange: a stalled daemon becomes an error instead of a hung turn.
        std::chrono::milliseconds total_timeout{30'000};
    };

    // HV_API_BASE (unchanged) or the default base; the read-only scope looks for the read-only
    // token first and falls back to the full one.
    static Daemon from_env_scoped(bool read_only) { return from_env_scoped(read_only, Options{}); }
    static Daemon from_env_scoped(bool read_only, Options options);

    Daemon(std::string base, std::optional<std::string> token, Options options);
    Daemon(Daemon&&) noexcept;
    Daemon& operator=(Daemon&&) noexcept;
    ~Daemon();

    const std::string& base() const { return base_; }
    const std::optional<std::string>& token() const { return token_; }

    // Adds "Authorization: Bearer <token>" when a token is known.
    void req(http::Request& request) const;

    async::Task<Result<json::Value>> get(std::string path) const;
    async::Task<Result<json::Value>> post(std::string path, json::Value body) const;
    // With a limit of its own for the whole exchange in place of the client's.
    async::Task<Result<json::Value>> post(std::string path, json::Value body, std::chrono::milliseconds total_timeout) const;

private:
    async::Task<Result<json::Value>> send(std::string method, std::string path, std::optional<json::Value> body,
                                          std::chrono::milliseconds total_timeout) const;

    std::string base_;
    std::optional<std::string> token_;
    Options options_;
    std::shared_ptr<http::Client> client_;
};

// The agent's one transport (a libcurl multi handle on a thread of its own), shared by every turn's
// daemon client and model exchanges: a turn then starts no thread of its own.
std::shared_ptr<http::Client> agent_http_client();

// "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_with_reason(unsigned status);

}  // namespace hv::engineer
