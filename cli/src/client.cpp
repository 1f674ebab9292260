#include "client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string default_api() {
    const char* v = std::getenv("HV_API");
    if (v != nullptr && utf8::is_valid(v)) return v;
    return std::string(kDefaultApi);
}

std::string default_sock() {
    std::string system = paths::sys("/var/run/halvorin/daemon.sock").string();
    if (exists_following_links(system)) return system;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && utf8::is_valid(xdg)) {
        std::string under = (std::filesystem::path(xdg) / "halvorin/daemon.sock").string();
        if (exists_following_links(under)) return under;
    }
    return (paths::temp_dir() / "halvorin/daemon.sock").string();
}

SplitUrl split_url(std::string_view url) {
    if (url.starts_with("http://")) url.remove_prefix(7);
    auto slash = url.find('/');
    if (slash == std::string_view::npos) return {std::string(url), "/"};
    return {std::string(url.substr(0, slash)), "/" + std::string(url.substr(slash + 1))};
}

std::string api_base(std::string_view url) { return "http://" + split_url(url).host; }

std::string token_path() {
    if (const char* file = std::getenv("HV_API_TOKEN_FILE"); file != nullptr && utf8::is_valid(file)) return file;
    if (const char* home = std::getenv("HOME"); home != nullptr)
        return (std::filesystem::path(home) / ".config/halvorin/api-token").string();
    return (paths::temp_dir() / "halvorin-cli-api-token").string();
}

Result<std::string> generate_token() {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::os(errno).context("open /dev/urandom"));
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error cause = n < 0 ? Error::os(errno) : Error("failed to fill whole buffer");
            ::close(fd);
            return fail(std::move(cause).context("read /dev/urandom"));
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

Result<Json> parse_api_response(std::string_view url, uint16_t status, const std::string& body) {
    if (status < 200 || status > 299)
        return fail("Daemon API " + std::string(url) + " returned HTTP " + std::to_string(status) + ": " +
                    (body.empty() ? std::string("(empty response)") : body));
    if (body.empty()) return Json();
    auto value = parse_json(body);
    if (!value) return fail(std::move(value.error()).context("Invalid JSON from " + std::string(url) + ": " + body));
    return value;
}

namespace {

Result<Json> api_exchange(std::string_view method, std::string_view url, const std::optional<std::string>& body) {
    // Checked before the token too, so that nothing at all is sent for such a path.
    if (auto checked = check_request_path(url); !checked) return fail(std::move(checked.error()));
    auto token = api_token(api_base(url));
    if (!token) return fail(std::move(token.error()));
    auto reply = http_request(method, url, body, *token);
    if (!reply) return fail(std::move(reply.error()));
    return parse_api_response(url, reply->status, reply->body);
}

}  // namespace

Result<Json> fetch_json(std::string_view url) { return api_exchange("GET", url, std::nullopt); }

Result<Json> post_json(std::string_view url, const Json& body) {
    return api_exchange("POST", url, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> delete_json(std::string_view url) { return api_exchange("DELETE", url, std::nullopt); }

}  // namespace hv::cli
