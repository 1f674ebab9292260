// The HTTP side of the daemon client: one hand-written HTTP/1.1 request per TCP connection and
// the reading of its reply (Content-Length honoured, chunked bodies decoded, size bounded).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "client.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kHttpCannotConnect = "Cannot connect to daemon HTTP API at ";
constexpr std::string_view kHttpIncomplete = "Incomplete reply from daemon HTTP API at ";
constexpr std::string_view kHttpSendFailed = "Failed to send request to daemon HTTP API at ";
constexpr std::string_view kHttpReadFailed = "Failed to read reply from daemon HTTP API at ";
constexpr std::string_view kInvalidPathCharacter = "Invalid character in request path";
// The head of a reply (status line and headers) may take this much beyond the body's bound.
constexpr size_t kHttpHeadSlack = size_t{64} << 10;

struct HttpSocket {
    int fd = -1;
    ~HttpSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// "name:port" (or "[v6]:port") resolved and connected, every address tried in turn.
Result<int> http_connect(const std::string& host) {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    std::string name = host.substr(0, colon);
    const std::string port = host.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    uint16_t port_number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number, 10);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return fail("invalid port value");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found); rc != 0) {
        if (rc == EAI_SYSTEM) return fail(Error::os(errno));
        return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    if (found == nullptr) return fail("could not resolve to any address");
    int last_errno = 0;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last_errno = errno;
            continue;
        }
        int rc;
        do rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            fd = s;
        } else {
            last_errno = errno;
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return fail(Error::os(last_errno));
    return fd;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// The status: the second whitespace-separated word of the first line as a 16-bit number, else 0.
uint16_t status_of(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = utf8::split_white_space(line);
    if (words.size() < 2) return 0;
    std::string_view word = words[1];
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    uint16_t status = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), status, 10);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return 0;
    return status;
}

// How the body of a reply ends.
enum class Framing { Close, Length, Chunked };

// Reads one reply from the wire. The head is kept in `wire_` until its blank line; from there the
// body is taken out of the wire bytes as they come.
class ReplyReader {
public:
    ReplyReader(int fd, const std::string& host, const BodySink* sink) : fd_(fd), host_(host), sink_(sink) {}

    Result<HttpReply> read() {
        size_t head_end = std::string::npos;
        size_t searched = 0;  // the blank line cannot begin before this
        for (;;) {
            head_end = wire_.find("\r\n\r\n", searched);
            if (head_end != std::string::npos) break;
            searched = wire_.size() < 3 ? 0 : wire_.size() - 3;
            if (wire_.size() > kMaxReply + kHttpHeadSlack) return fail(std::string(kReplyTooLarge));
            auto got = fill();
            if (!got) return fail(std::move(got.error()));
            if (!*got) {
                // No blank line before the end: a status (if any) and no body.
                return HttpReply{status_of(utf8::sanitize(wire_)), {}};
            }
        }
        const std::string head = wire_.substr(0, head_end);
        wire_.erase(0, head_end + 4);
        HttpReply reply;
        reply.status = status_of(utf8::sanitize(head));
        streaming_ = sink_ != nullptr && sink_->accept(reply.status);
        if (auto framed = frame(head); !framed) return fail(std::move(framed.error()));

        std::string body;
        switch (framing_) {
            case Framing::Close: {
                for (;;) {
                    if (streaming_) {
                        if (auto put = emit(body, wire_); !put) return fail(std::move(put.error()));
                        wire_.clear();
                    } else if (wire_.size() > kMaxReply) {
                        return fail(std::string(kReplyTooLarge));
                    }
                    auto got = fill();
                    if (!got) return fail(std::move(got.error()));
                    if (!*got) break;
                }
                if (streaming_) {
                    if (auto put = emit(body, wire_); !put) return fail(std::move(put.error()));
                    wire_.clear();
                } else {
                    if (wire_.size() > kMaxReply) return fail(std::string(kReplyTooLarge));
                    body = std::move(wire_);
                }
                break;
            }
            case Framing::Length: {
                uint64_t left = length_;
                for (;;) {
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, wire_.size()));
                    if (auto put = emit(body, std::string_view(wire_).substr(0, take)); !put)
                        return fail(std::move(put.error()));
                    left -= take;
                    wire_.clear();
                    if (left == 0) break;
                    auto got = fill();
                    if (!got) return fail(std::move(got.error()));
                    if (!*got) return fail(incomplete());
                }
                break;
            }
            case Framing::Chunked: {
                auto decoded = dechunk(body);
                if (!decoded) return fail(std::move(decoded.error()));
                break;
            }
        }
        if (!streaming_) reply.body = std::string(utf8::trim_white_space(utf8::sanitize(body)));
        return reply;
    }

private:
    Error incomplete() const { return Error(std::string(kHttpIncomplete) + host_); }

    // Body bytes to the sink when streaming, else onto the collected body.
    Result<void> emit(std::string& body, std::string_view bytes) {
        if (bytes.empty()) return {};
        if (streaming_) return sink_->write(bytes);
        body.append(bytes);
        return {};
    }

    Result<void> frame(const std::string& head) {
        size_t start = head.find("\r\n");
        bool have_length = false;
        while (start != std::string::npos) {
            start += 2;
            size_t end = head.find("\r\n", start);
            std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
            start = end;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
            if (same_name(name, "transfer-encoding")) {
                // The last coding decides: "gzip, chunked" is still chunked framing.
                std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
                if (same_name(trim_ows(last), "chunked")) framing_ = Framing::Chunked;
            } else if (same_name(name, "content-length") && !have_length) {
                uint64_t n = 0;
                auto [end_ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
                if (value.empty() || ec != std::errc() || end_ptr != value.data() + value.size()) continue;
                have_length = true;
                if (n > kMaxReply && !streaming_) return fail(std::string(kReplyTooLarge));
                length_ = n;
            }
        }
        if (framing_ != Framing::Chunked && have_length) framing_ = Framing::Length;
        return {};
    }

    // Decodes the chunked body into `body`, reading as needed; a cut or malformed framing is an
    // incomplete reply.
    Result<void> dechunk(std::string& body) {
        size_t pos = 0;
        auto need_line = [&](size_t& eol) -> Result<bool> {
            for (;;) {
                eol = wire_.find("\r\n", pos);
                if (eol != std::string::npos) return true;
                if (wire_.size() - pos > kHttpHeadSlack) return fail(incomplete_over("invalid chunk size line"));
                auto got = fill();
                if (!got) return fail(std::move(got.error()));
                if (!*got) return false;
            }
        };
        for (;;) {
            size_t eol = 0;
            auto line = need_line(eol);
            if (!line) return fail(std::move(line.error()));
            if (!*line) return fail(incomplete());
            std::string_view size_text(wire_.data() + pos, eol - pos);
            size_text = trim_ows(size_text.substr(0, size_text.find(';')));
            uint64_t size = 0;
            auto [end_ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
            if (size_text.empty() || ec != std::errc() || end_ptr != size_text.data() + size_text.size())
                return fail(incomplete_over("invalid chunk size line"));
            pos = eol + 2;
            if (size == 0) {
                // Trailers up to their blank line; a peer that closes right after the last chunk
                // has still sent the whole body.
                for (;;) {
                    auto trailer = need_line(eol);
                    if (!trailer) return fail(std::move(trailer.error()));
                    if (!*trailer || eol == pos) return {};
                    pos = eol + 2;
                }
            }
            if (!streaming_ && (size > kMaxReply || body.size() + size > kMaxReply))
                return fail(std::string(kReplyTooLarge));
            // The chunk's data goes on as it arrives, so that a large chunk is never held whole
            // while streaming.
            for (uint64_t left = size; left > 0;) {
                if (wire_.size() == pos) {
                    wire_.clear();
                    pos = 0;
                    auto got = fill();
                    if (!got) return fail(std::move(got.error()));
                    if (!*got) return fail(incomplete());
                }
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left, wire_.size() - pos));
                if (auto put = emit(body, std::string_view(wire_).substr(pos, take)); !put)
                    return fail(std::move(put.error()));
                pos += take;
                left -= take;
            }
            while (wire_.size() - pos < 2) {
                auto got = fill();
                if (!got) return fail(std::move(got.error()));
                if (!*got) return fail(incomplete());
            }
            if (wire_.compare(pos, 2, "\r\n") != 0) return fail(incomplete_over("missing chunk end"));
            pos += 2;
            // Drop what has been decoded so that the wire copy stays small.
            if (pos > (size_t{1} << 20)) {
                wire_.erase(0, pos);
                pos = 0;
            }
        }
    }

    Error incomplete_over(std::string cause) const {
        return Error(std::move(cause)).context(std::string(kHttpIncomplete) + host_);
    }

    // Appends what the next read gives; false at the end of the stream.
    Result<bool> fill() {
        char chunk[64 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::os(errno).context(std::string(kHttpReadFailed) + host_));
            if (n == 0) return false;
            wire_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    const std::string& host_;
    const BodySink* sink_;
    bool streaming_ = false;
    std::string wire_;
    Framing framing_ = Framing::Close;
    uint64_t length_ = 0;
};

}  // namespace

Result<void> check_request_path(std::string_view url) {
    const std::string path = split_url(url).path;
    for (size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<unsigned char>(path[i]);
        const bool c1 = b == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(path[i + 1]) <= 0x9f;
        if (b < 0x20 || b == 0x7f || c1) return fail(std::string(kInvalidPathCharacter));
    }
    return {};
}

namespace {

Result<HttpReply> http_exchange(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                                const std::optional<std::string>& token, const BodySink* sink) {
    if (auto checked = check_request_path(url); !checked) return fail(std::move(checked.error()));
    const SplitUrl split = split_url(url);
    auto connected = http_connect(split.host);
    if (!connected) return fail(std::move(connected.error()).context(std::string(kHttpCannotConnect) + split.host));
    HttpSocket sock{*connected};

    std::string request;
    request.reserve(256 + (body ? body->size() : 0));
    request.append(method).append(" ").append(split.path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(split.host).append("\r\n");
    request.append("Connection: close\r\n");
    if (token) request.append("Authorization: Bearer ").append(*token).append("\r\n");
    if (body) {
        request.append("Content-Type: application/json\r\n");
        request.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    }
    request.append("\r\n");
    if (body) request.append(*body);
    if (auto sent = send_all(sock.fd, request); !sent)
        return fail(std::move(sent.error()).context(std::string(kHttpSendFailed) + split.host));

    ReplyReader reader(sock.fd, split.host, sink);
    return reader.read();
}

}  // namespace

Result<HttpReply> http_request(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                               const std::optional<std::string>& token) {
    return http_exchange(method, url, body, token, nullptr);
}

Result<HttpReply> http_request_streamed(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, const std::optional<std::string>& token,
                                        const BodySink& sink) {
    return http_exchange(method, url, body, token, &sink);
}

Result<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::os(errno));
        if (n == 0) return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace hv::cli
