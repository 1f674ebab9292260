// The bearer token of `hv`: from the environment, from the cache file, or registered anew.
// The cache is never read or written through a symbolic link; it is replaced by a private
// temporary file renamed over it, and in the shared temporary directory a file of another user
// is neither read nor replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kAlreadyActivated =
    "Daemon HTTP API is already activated by another client (likely the desktop app) whose token the CLI doesn't "
    "have. Set HV_API_TOKEN=<token> to use it.";
constexpr std::string_view kRegisterPath = "/api/v1/auth/register";
constexpr std::string_view kOwnedByOther = "owned by another user";
constexpr size_t kMinToken = 32;
// A cache file larger than this holds no token of ours.
constexpr off_t kMaxCacheFile = 64 * 1024;

bool in_temp_dir(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path().lexically_normal();
    std::filesystem::path temp = paths::temp_dir().lexically_normal();
    auto strip = [](std::filesystem::path p) {
        std::string s = p.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return strip(parent) == strip(temp);
}

// The trimmed content of the cache file, when it is a regular file of ours (in the temporary
// directory) that reads as text; nothing otherwise.
std::optional<std::string> read_cached_token(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCacheFile &&
              (!in_temp_dir(path) || st.st_uid == ::geteuid());
    if (ok) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > static_cast<size_t>(kMaxCacheFile)) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok || !utf8::is_valid(text)) return std::nullopt;
    return std::string(utf8::trim_white_space(text));
}

Result<void> write_cached_token(const std::string& path, const std::string& token) {
    const std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && in_temp_dir(target) && st.st_uid != ::geteuid())
        return fail(std::string(kOwnedByOther));

    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(Error::os(errno));
    auto discard = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(Error::os(err));
    };
    if (::fchmod(fd, 0600) != 0) return discard(errno);
    std::string_view rest = token;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return discard(n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return discard(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Error::os(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Error::os(err));
    }
    return {};
}

}  // namespace

Result<std::string> api_token(std::string_view base) {
    if (const char* env = std::getenv("HV_API_TOKEN"); env != nullptr && utf8::is_valid(env)) {
        std::string value(env);
        if (value.size() >= kMinToken) return value;
    }
    const std::string path = token_path();
    if (auto cached = read_cached_token(path); cached && cached->size() >= kMinToken) return *cached;

    auto token = generate_token();
    if (!token) return fail(std::move(token.error()));
    Json body = Json::object();
    body["token"] = *token;
    auto reply = http_request("POST", std::string(base) + std::string(kRegisterPath), body.dump(), std::nullopt);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->status >= 200 && reply->status <= 299) {
        if (auto written = write_cached_token(path, *token); !written)
            return fail(std::move(written.error()).context("Failed to cache API token at " + path));
        return *token;
    }
    if (reply->status == 409) return fail(std::string(kAlreadyActivated));
    return fail("API token registration failed (HTTP " + std::to_string(reply->status) + "): " + reply->body);
}

}  // namespace hv::cli
