#include "daemon/stream.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "daemon/access.hpp"
#include "daemon/events.hpp"

namespace hv::app::daemon {

namespace {

constexpr std::string_view kSubscribe = "{\"type\":\"subscribe\"}\n";
constexpr std::string_view kConnectedEvent = "daemon-connected";
constexpr std::string_view kSecurityEvent = "security-event";
constexpr std::chrono::seconds kRetry{5};
constexpr int kPollMillis = 200;

int connect_stream_socket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The text spans of the top-level members "type" and "payload" of an object line.
struct Envelope {
    std::string_view type;
    std::string_view payload;
    bool has_id = false;
};
std::optional<Envelope> envelope_of(std::string_view line) {
    json::Reader r(line);
    if (r.peek() != '{' || !r.enter_object()) return std::nullopt;
    Envelope env;
    std::string key;
    while (true) {
        int k = r.next_key(key);
        if (k < 0) return std::nullopt;
        if (k == 0) break;
        if (!r.colon()) return std::nullopt;
        size_t start = r.index();
        if (!r.skip_value()) return std::nullopt;
        std::string_view text = line.substr(start, r.index() - start);
        if (key == "type") env.type = text;
        else if (key == "payload") env.payload = text;
        else if (key == "id") env.has_id = true;
    }
    if (!r.leave_object() || !r.finish()) return std::nullopt;
    return env;
}

std::optional<std::string> text_of(std::string_view json_text) {
    auto s = json::from_json<std::string>(json_text);
    if (!s) return std::nullopt;
    return std::move(*s);
}

}  // namespace

StreamLine convert_stream_line(std::string_view line) {
    StreamLine out;
    auto env = envelope_of(line);
    // Only an object with an "id" member (or an array) can be a bare event.
    if (!env || env->has_id)
        if (auto e = read_event(line)) {
            out.payload = json::to_string(to_ui_event(std::move(*e)));
            return out;
        }
    if (env && !env->type.empty()) {
        auto type = text_of(env->type);
        if (type && *type == "event" && !env->payload.empty())
            if (auto e = read_event(env->payload)) {
                out.payload = json::to_string(to_ui_event(std::move(*e)));
                return out;
            }
        if (type && *type == "subscribed") out.subscribed = true;
    }
    auto v = json::parse(line);
    if (!v) return out;
    out.payload = json::dump(sorted_keys(std::move(*v)));
    return out;
}

EventStream::EventStream(EventSink& sink) : sink_(sink) {}

EventStream::~EventStream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool EventStream::start() {
    if (started_.exchange(true)) return false;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "halvorin-stream");
        run();
    });
    return true;
}

bool EventStream::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void EventStream::emit_connected(bool up) { sink_.emit(kConnectedEvent, up ? "true" : "false"); }

void EventStream::emit_event(std::string payload) {
    // The page drains its events in batches; while it lags, this reader waits (the daemon then
    // drops the oldest lines for us as for any slow subscriber).
    while (sink_.backlog() > kMaxBacklog && !stopping_) sleep_for(std::chrono::milliseconds(2));
    sink_.emit(kSecurityEvent, std::move(payload));
}

void EventStream::run() {
    while (!stopping_) {
        int fd = connect_stream_socket(socket_path());
        if (fd >= 0) {
            size_t off = 0;
            while (off < kSubscribe.size()) {
                ssize_t n = ::send(fd, kSubscribe.data() + off, kSubscribe.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // a failed write is not fatal: the read tells the rest
                off += static_cast<size_t>(n);
            }
            read_connection(fd);
            ::close(fd);
        }
        if (stopping_) break;
        emit_connected(false);
        if (!sleep_for(kRetry)) break;
    }
}

void EventStream::read_connection(int fd) {
    std::string buffer;
    size_t scanned = 0;
    bool connected = false;
    char chunk[8192];
    while (!stopping_) {
        size_t nl;
        size_t begin = 0;
        while ((nl = buffer.find('\n', std::max(scanned, begin))) != std::string::npos) {
            std::string_view line(buffer.data() + begin, nl - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) {
                if (!utf8::is_valid(line)) return;
                StreamLine s = convert_stream_line(line);
                if (s.subscribed && !connected) {
                    connected = true;
                    emit_connected(true);
                }
                if (s.payload) emit_event(std::move(*s.payload));
            }
            begin = nl + 1;
        }
        buffer.erase(0, begin);
        scanned = buffer.size();
        if (buffer.size() > kMaxLine) return;
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, kPollMillis);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return;
        if (pr == 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace hv::app::daemon
