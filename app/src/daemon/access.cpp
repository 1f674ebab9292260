#include "daemon/access.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::app::daemon {

namespace {

constexpr std::string_view kApiHost = "http://127.0.0.1:";
constexpr unsigned kApiPort = 7700;
constexpr const char* kApiPortEnv = "HALVORIN_DAEMON_API_PORT";
constexpr std::chrono::milliseconds kHttpTimeout{8000};
constexpr std::chrono::milliseconds kHealthTimeout{4000};
constexpr std::chrono::milliseconds kConnectTimeout{4000};
// Replies larger than this are refused rather than held in memory.
constexpr size_t kMaxReply = size_t{64} << 20;
constexpr std::string_view kSystemSocket = "/var/run/halvorin/daemon.sock";
constexpr std::string_view kHealthPath = "/api/v1/health/components";

std::optional<std::string> trimmed_nonempty(std::string_view text) {
    std::string_view t = utf8::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> token_from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return trimmed_nonempty(ss.str());
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string wire_method(std::string_view method) {
    std::string up = ascii_upper(method);
    if (up == "POST" || up == "PUT" || up == "DELETE") return up;
    return "GET";
}

// Blocks until the request is answered; the client is this call's own.
std::expected<http::Response, std::string> send_blocking(http::Request req) {
    auto client = http::Client::create();
    auto promise = std::make_shared<std::promise<Result<http::Response>>>();
    auto fut = promise->get_future();
    client->start(std::move(req), [promise](Result<http::Response> r) { promise->set_value(std::move(r)); });
    Result<http::Response> r = fut.get();
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::string os_error(int e) {
    std::string s = std::strerror(e);
    s.append(" (os error ").append(std::to_string(e)).append(")");
    return s;
}

void sort_in_place(json::Value& v) {
    if (v.is_array()) {
        for (auto& e : v) sort_in_place(e);
        return;
    }
    if (!v.is_object()) return;
    std::vector<std::pair<std::string, json::Value>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value out = json::Value::object();
    for (auto& [k, e] : items) {
        sort_in_place(e);
        out[k] = std::move(e);
    }
    v = std::move(out);
}

}  // namespace

std::string api_base() {
    unsigned port = kApiPort;
    if (const char* v = std::getenv(kApiPortEnv); v && *v) {
        char* end = nullptr;
        unsigned long p = std::strtoul(v, &end, 10);
        if (end && *end == '\0' && v[0] >= '0' && v[0] <= '9' && p > 0 && p <= 65535) port = static_cast<unsigned>(p);
    }
    return std::string(kApiHost) + std::to_string(port);
}

std::optional<std::string> api_token() {
    if (const char* v = std::getenv("HV_API_TOKEN"); v && utf8::is_valid(v))
        if (auto t = trimmed_nonempty(v)) return t;
    if (const char* home = std::getenv("HOME"))
        if (auto t = token_from_file(std::string(home) + "/.config/halvorin/api-token")) return t;
    for (const char* p : {"/var/lib/halvorin/api-token", "/root/.config/halvorin/api-token"})
        if (auto t = token_from_file(paths::sys(p).string())) return t;
    return std::nullopt;
}

bool valid_daemon_path(std::string_view path) {
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '\\') return false;
    return true;
}

std::expected<HttpReply, std::string> http_request(std::string_view method, std::string_view path,
                                                   const json::Value* body) {
    if (!valid_daemon_path(path)) return std::unexpected("invalid daemon path: " + std::string(path));
    http::Request req;
    req.method = wire_method(method);
    req.url = api_base() + std::string(path);
    req.timeout = kHttpTimeout;
    req.connect_timeout = kConnectTimeout;
    req.max_body = kMaxReply;
    if (auto token = api_token()) req.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body && !body->is_null()) {
        req.headers.emplace_back("Content-Type", "application/json");
        // Free-form JSON of the backend is key-sorted at every depth, what it sends as well.
        req.body = json::dump(sorted_keys(*body));
    }
    auto r = send_blocking(std::move(req));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->truncated)
        return std::unexpected("daemon " + std::string(method) + " " + std::string(path) + ": reply larger than " +
                               std::to_string(kMaxReply) + " bytes");
    return HttpReply{r->status, std::move(r->body)};
}

std::expected<json::Value, std::string> http_json(std::string_view method, std::string_view path,
                                                  const json::Value* body) {
    auto r = http_request(method, path, body);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->status < 200 || r->status > 299)
        return std::unexpected("daemon " + std::string(method) + " " + std::string(path) + " -> " +
                               http::status_text(r->status));
    auto v = json::parse(r->body);
    if (!v) return json::Value(nullptr);
    return sorted_keys(std::move(*v));
}

std::expected<json::Value, std::string> daemon_health() {
    http::Request req;
    req.method = "GET";
    req.url = api_base() + std::string(kHealthPath);
    req.timeout = kHealthTimeout;
    req.connect_timeout = kHealthTimeout;
    req.max_body = kMaxReply;
    auto r = send_blocking(std::move(req));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->truncated) return std::unexpected(std::string("health reply too large"));
    auto v = json::parse(r->body);
    if (!v) return std::unexpected(v.error().to_string());
    return sorted_keys(std::move(*v));
}

std::string socket_path() {
    const std::string system = paths::sys(kSystemSocket).string();
    if (::access(system.c_str(), F_OK) == 0) {
        int fd = connect_unix(system);
        if (fd >= 0) {
            ::close(fd);
            return system;
        }
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (xdg && utf8::is_valid(xdg)) ? std::string(xdg) : std::string("/tmp");
    return dir + "/halvorin/daemon.sock";
}

std::expected<json::Value, std::string> daemon_request(const json::Value& request,
                                                       std::chrono::milliseconds read_limit) {
    const int read_ms = static_cast<int>(std::clamp<long long>(read_limit.count(), 0, 3'600'000));
    int fd = connect_unix(socket_path());
    if (fd < 0) return std::unexpected(os_error(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string line = json::dump(request);
    line.push_back('\n');
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        off += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[8192];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, read_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return std::unexpected(os_error(errno));
        if (pr == 0) return std::unexpected(os_error(EAGAIN));
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) break;
        const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        if (nl) {
            reply.append(buf, static_cast<size_t>(nl - buf));
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
        if (reply.size() > kMaxReply) return std::unexpected(std::string("daemon reply line too long"));
    }
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    if (!utf8::is_valid(reply)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (reply.empty()) return std::unexpected(std::string("EOF while parsing a value at line 1 column 0"));
    auto v = json::parse(reply);
    if (!v) return std::unexpected(v.error().to_string());
    return sorted_keys(std::move(*v));
}

json::Value sorted_keys(json::Value v) {
    sort_in_place(v);
    return v;
}

}  // namespace hv::app::daemon
