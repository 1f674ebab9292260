#include "daemon/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::engineer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTokenFileBytes = std::size_t{64} << 10;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// A candidate's trimmed text, or nothing. Opened without blocking (a FIFO is never waited on) and
// read only when it is a regular file of at most 64 KiB.
std::optional<std::string> read_token_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxTokenFileBytes))
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxTokenFileBytes) return std::nullopt;
    }
    if (!utf8::is_valid(text)) return std::nullopt;
    const std::string_view t = utf8::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<std::string> read_first_token(std::string_view env_name, std::string_view file_name) {
    if (auto v = utf8_env(std::string(env_name).c_str())) {
        const std::string_view t = utf8::trim_white_space(*v);
        if (!t.empty()) return std::string(t);
    }
    std::vector<fs::path> candidates;
    if (file_name == "api-token") {
        if (const char* f = std::getenv("HV_API_TOKEN_FILE")) candidates.emplace_back(f);
    }
    if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / ".config/halvorin" / file_name);
    candidates.push_back(paths::sys("/root/.config/halvorin") / file_name);
    candidates.push_back(paths::sys("/var/lib/halvorin") / file_name);
    for (const auto& c : candidates)
        if (auto t = read_token_file(c)) return t;
    return std::nullopt;
}

std::string status_with_reason(unsigned status) {
    // The registered codes; any other one has no standard reason phrase.
    static constexpr unsigned kRegistered[] = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208,
                                               226, 300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403,
                                               404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416,
                                               417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500,
                                               501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
    for (unsigned c : kRegistered)
        if (c == status) return http::status_text(status);
    return std::to_string(status) + " <unknown status code>";
}

Daemon Daemon::from_env_scoped(bool read_only, Options options) {
    std::string base = utf8_env("HV_API_BASE").value_or(std::string(kDefaultApiBase));
    std::optional<std::string> token;
    if (read_only) token = read_first_token("HV_API_TOKEN_READONLY", "api-token-readonly");
    if (!token) token = read_first_token("HV_API_TOKEN", "api-token");
    return Daemon(std::move(base), std::move(token), options);
}

std::shared_ptr<http::Client> agent_http_client() {
    static const std::shared_ptr<http::Client> client = http::Client::create();
    return client;
}

Daemon::Daemon(std::string base, std::optional<std::string> token, Options options)
    : base_(std::move(base)), token_(std::move(token)), options_(options), client_(agent_http_client()) {}
Daemon::Daemon(Daemon&&) noexcept = default;
Daemon& Daemon::operator=(Daemon&&) noexcept = default;
Daemon::~Daemon() = default;

void Daemon::req(http::Request& request) const {
    if (token_) request.headers.emplace_back("Authorization", "Bearer " + *token_);
}

async::Task<Result<json::Value>> Daemon::get(std::string path) const {
    return send("GET", std::move(path), std::nullopt, options_.total_timeout);
}

async::Task<Result<json::Value>> Daemon::post(std::string path, json::Value body) const {
    return send("POST", std::move(path), std::move(body), options_.total_timeout);
}

async::Task<Result<json::Value>> Daemon::post(std::string path, json::Value body,
                                              std::chrono::milliseconds total_timeout) const {
    return send("POST", std::move(path), std::move(body), total_timeout);
}

async::Task<Result<json::Value>> Daemon::send(std::string method, std::string path, std::optional<json::Value> body,
                                              std::chrono::milliseconds total_timeout) const {
    http::Request r;
    r.method = method;
    r.url = base_ + path;
    r.timeout = total_timeout;
    r.connect_timeout = options_.connect_timeout;
    r.max_body = kMaxReplyBytes;
    req(r);
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = json::dump(*body);
    }
    auto client = client_;  // alive while the request runs
    auto reply = co_await http::fetch(*client, std::move(r));
    if (!reply) co_return std::unexpected(Error(reply.error().message()));
    if (reply->truncated) co_return fail(std::string(kReplyTooLarge));
    const unsigned status = reply->status;
    json::Value value = nullptr;
    if (auto v = json::parse(reply->body)) value = std::move(*v);
    if (status < 200 || status > 299)
        co_return fail("daemon " + method + " " + path + " -> " + status_with_reason(status));
    co_return value;
}

}  // namespace hv::engineer
