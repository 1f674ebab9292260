#pragma once
// How `hv` reaches the daemon: HTTP/1.1 written by hand over one TCP connection per request, with
// a bearer token found or registered afresh for each request, and one JSON line each way over
// the local socket. Plain blocking code: no runtime, no timeouts (a skill scan may take long).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace hv::cli {

inline constexpr std::string_view kDefaultApi = "http://127.0.0.1:7700";

// HV_API when it is set and valid UTF-8 (unchanged, even when empty), else http://127.0.0.1:7700.
std::string default_api();

// The first that applies: /var/run/halvorin/daemon.sock when something exists there;
// $XDG_RUNTIME_DIR/halvorin/daemon.sock when XDG_RUNTIME_DIR is valid UTF-8 and something exists
// there; halvorin/daemon.sock under the temporary directory.
std::string default_sock();

struct SplitUrl {
    std::string host;  // host and port exactly as written
    std::string path;  // always begins with "/", query included
};

// Drops a leading "http://" (no other scheme is known) and cuts the rest at its first "/".
SplitUrl split_url(std::string_view url);
// "http://" followed by the URL's host; any path is dropped.
std::string api_base(std::string_view url);

// HV_API_TOKEN_FILE when set and valid UTF-8; else .config/halvorin/api-token under HOME when
// HOME is set; else halvorin-cli-api-token in the temporary directory.
std::string token_path();
// 32 bytes of /dev/urandom as 64 lowercase hexadecimal digits.
Result<std::string> generate_token();

using Json = nlohmann::ordered_json;

// Replies and socket lines larger than this are refused.
inline constexpr std::size_t kMaxReply = std::size_t{64} << 20;

struct HttpReply {
    uint16_t status = 0;  // 0 when the status line cannot be read
    std::string body;     // valid UTF-8 (invalid sequences replaced), whitespace trimmed
};

// One request on a fresh connection with "Connection: close". Only the request line, Host,
// Connection, Authorization (with a token) and, with a body, Content-Type and Content-Length are
// sent. The reply's Content-Length is honoured and a chunked body decoded; a body cut short is
// "Incomplete reply from daemon HTTP API at {host}".
Result<HttpReply> http_request(std::string_view method, std::string_view url, const std::optional<std::string>& body,
                               const std::optional<std::string>& token);

// Where the body of a streamed reply goes. Once the head has been read, `accept` sees the status
// and says whether the body goes to `write` as it arrives (true) or is collected as usual (false).
struct BodySink {
    std::function<bool(uint16_t status)> accept;
    std::function<Result<void>(std::string_view bytes)> write;
};

// As http_request, but an accepted body goes to the sink byte for byte as it arrives: de-chunked,
// neither re-coded nor trimmed, with no bound on its size (the reply's body is then empty). A
// body cut short is the same "Incomplete reply" error, after what did arrive went to the sink.
Result<HttpReply> http_request_streamed(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, const std::optional<std::string>& token,
                                        const BodySink& sink);

// A request path holding a control character (CR, LF, any other C0 control, DEL, or a C1
// control) would split or smuggle the request line: "Invalid character in request path".
Result<void> check_request_path(std::string_view url);

// HV_API_TOKEN (32 bytes or more, untrimmed), else the cache file (trimmed, 32 bytes or more),
// else a new token registered at `base` and cached.
Result<std::string> api_token(std::string_view base);

// A 2xx reply as JSON (null for an empty body); any other status is an error naming the URL.
Result<Json> parse_api_response(std::string_view url, uint16_t status, const std::string& body);

Result<Json> fetch_json(std::string_view url);
Result<Json> post_json(std::string_view url, const Json& body);
Result<Json> delete_json(std::string_view url);

// Socket requests, each one compact line beginning with "type".
std::string get_status_request();
std::string get_events_request(std::optional<uint64_t> limit);
std::string subscribe_request();
std::string update_policy_request(std::string_view action, const Json& value);

// Connects to the socket, writes `request` and a line end, reads one reply line and parses it.
Result<Json> send_request(const std::string& socket_path, std::string_view request);

// Any JSON document, read strictly: nesting deeper than 127 and trailing characters fail.
Result<Json> parse_json(std::string_view text);

// Reads "\n"-ended lines from a descriptor through a 64 KiB buffer, a trailing "\r" removed.
// At the end of the stream a last piece without its line end is still a line. A line longer
// than kMaxReply is reported once as too long, as soon as it is, and the rest of it is skipped.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Got { Line, TooLong, End, Failed };
    Got next(std::string& line);
    // errno of the read that failed.
    int error() const { return errno_; }

private:
    void fill();
    int fd_;
    std::string buf_;
    size_t pos_ = 0;   // start of the current line
    size_t scan_ = 0;  // where the search for its end goes on
    bool dropping_ = false;
    bool ended_ = false;
    int errno_ = 0;
};

// A connected unix stream socket.
Result<int> connect_unix(const std::string& path);
// Sends every byte of `data` on a connected socket (no SIGPIPE), retrying after EINTR and short sends.
Result<void> send_all(int fd, std::string_view data);
// Connects to the daemon's socket and writes `request` with its line end; the descriptor is the
// caller's. "Cannot connect to daemon at {path}" over the cause.
Result<int> open_daemon_socket(const std::string& path, std::string_view request);

// The message of a reply or line over kMaxReply.
inline constexpr std::string_view kReplyTooLarge = "Daemon reply too large (over 64 MiB)";

}  // namespace hv::cli
