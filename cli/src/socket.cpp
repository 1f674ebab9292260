// The socket side of the daemon client: one JSON line out, one JSON line back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kSocketCannotConnect = "Cannot connect to daemon at ";
constexpr std::string_view kSocketSendFailed = "Failed to send request to daemon at ";
constexpr std::string_view kSocketReadFailed = "Failed to read reply from daemon at ";
constexpr std::string_view kInvalidResponse = "Invalid daemon response: ";
constexpr size_t kLineReadSize = 64 * 1024;

struct UnixSocket {
    int fd = -1;
    ~UnixSocket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<int> connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::os(errno));
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return fail(Error::os(err));
    }
    return fd;
}

Result<int> open_daemon_socket(const std::string& path, std::string_view request) {
    auto fd = connect_unix(path);
    if (!fd) return fail(std::move(fd.error()).context(std::string(kSocketCannotConnect) + path));
    std::string line(request);
    line += '\n';
    if (auto sent = send_all(*fd, line); !sent) {
        ::close(*fd);
        return fail(std::move(sent.error()).context(std::string(kSocketSendFailed) + path));
    }
    return *fd;
}

std::string get_status_request() { return R"({"type":"get_status"})"; }

std::string get_events_request(std::optional<uint64_t> limit) {
    return std::string(R"({"type":"get_events","limit":)") + (limit ? std::to_string(*limit) : "null") + "}";
}

std::string subscribe_request() { return R"({"type":"subscribe"})"; }

std::string update_policy_request(std::string_view action, const Json& value) {
    Json request = Json::object();
    request["type"] = "update_policy";
    request["action"] = std::string(action);
    request["value"] = value;
    return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error().to_string());
    return std::move(*parsed);
}

Result<Json> send_request(const std::string& socket_path, std::string_view request) {
    auto fd = open_daemon_socket(socket_path, request);
    if (!fd) return fail(std::move(fd.error()));
    UnixSocket sock{*fd};
    LineReader reader(sock.fd);
    std::string line;
    switch (reader.next(line)) {
        case LineReader::Got::Line: break;
        case LineReader::Got::End: line.clear(); break;
        case LineReader::Got::TooLong: return fail(std::string(kReplyTooLarge));
        case LineReader::Got::Failed:
            return fail(Error::os(reader.error()).context(std::string(kSocketReadFailed) + socket_path));
    }
    line = utf8::sanitize(line);
    auto value = parse_json(line);
    if (!value) return fail(std::move(value.error()).context(std::string(kInvalidResponse) + line));
    return std::move(*value);
}

LineReader::Got LineReader::next(std::string& line) {
    for (;;) {
        size_t nl = buf_.find('\n', scan_);
        if (nl != std::string::npos) {
            const bool dropped = dropping_;
            dropping_ = false;
            if (!dropped && nl - pos_ > kMaxReply) {
                pos_ = scan_ = nl + 1;
                return Got::TooLong;
            }
            if (!dropped) {
                line.assign(buf_, pos_, nl - pos_);
                if (!line.empty() && line.back() == '\r') line.pop_back();
            }
            pos_ = scan_ = nl + 1;
            if (dropped) continue;  // the end of a line already reported as too long
            return Got::Line;
        }
        scan_ = buf_.size();
        if (dropping_) {
            buf_.clear();
            pos_ = scan_ = 0;
        } else if (buf_.size() - pos_ > kMaxReply) {
            // Reported now; its remaining bytes are dropped up to its end.
            dropping_ = true;
            buf_.clear();
            pos_ = scan_ = 0;
            return Got::TooLong;
        }
        if (ended_) {
            dropping_ = false;
            if (pos_ < buf_.size()) {
                line.assign(buf_, pos_, std::string::npos);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pos_ = scan_ = buf_.size();
                return Got::Line;
            }
            return Got::End;
        }
        if (errno_ != 0) return Got::Failed;
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            scan_ -= pos_;
            pos_ = 0;
        }
        fill();
    }
}

void LineReader::fill() {
    const size_t old = buf_.size();
    buf_.resize(old + kLineReadSize);
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data() + old, kLineReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errno_ = errno;
            n = 0;
        } else if (n == 0) {
            ended_ = true;
        }
        buf_.resize(old + static_cast<size_t>(n));
        return;
    }
}

}  // namespace hv::cli
