#pragma once
// What a route handler sees: the request (header, path, path parameters, a body it may read)
// and the replies it builds.
//
// Handlers are coroutines on the I/O threads: anything that blocks (file writes, store scans,
// child processes) goes through `offload` onto the blocking pool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace hv::api {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;
using RequestHeader = http::request_header<>;

// What a token may do (auth.hpp).
enum class TokenScope;

// Reading the body failed: too large for the limit, or the connection failed.
struct BodyError {
    bool too_large = false;
    std::string message;  // transport error text when !too_large
};
using BodyResult = std::expected<std::string, BodyError>;

// Implemented by the connection: reads the rest of the current request's body.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The whole body, at most `limit` bytes; a declared length over the limit fails at once.
    virtual boost::asio::awaitable<BodyResult> read_body(std::size_t limit) = 0;
    // The uid owning the peer's socket, for a peer on this host; none when it is not known.
    virtual std::optional<std::uint32_t> peer_uid() const { return std::nullopt; }
    // True once the peer has closed or reset the connection (asked on the connection's own
    // executor): nobody will read an answer.
    virtual bool peer_gone() { return false; }
};

// A reply body made piece by piece, for replies that grow with stored data: the connection
// asks for the next piece only once the previous one is written, so a reply costs about one
// piece of memory whatever its length. Sent with chunked transfer coding (HTTP/1.0: until the
// connection closes); the bytes of the body are exactly the pieces in order.
class BodyStream {
public:
    // The size a piece should reach before `next` returns it.
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    virtual ~BodyStream() = default;
    // Appends the next piece to `out` (empty on entry); true while more follows, false with the
    // last piece. Runs on the blocking pool, one call at a time. An error before the first byte
    // is sent answers 500; after that it cuts the reply short (the connection is closed).
    virtual Result<bool> next(std::string& out) = 0;
};

// A reply whose body a BodyStream makes: `head` carries status and fields, its body is unused.
struct StreamedReply {
    Response head;
    std::unique_ptr<BodyStream> body;  // null: `head` is the whole reply
};

// One path parameter as matched: its name (without the colon) and the raw segment.
struct PathParam {
    std::string_view name;
    std::string_view raw;
};

class Request {
public:
    static constexpr std::size_t kMaxParams = 4;

    Request(const RequestHeader& header, BodySource* body, boost::asio::thread_pool* pool);

    const RequestHeader& header() const { return header_; }
    http::verb method() const { return header_.method(); }
    std::string_view method_string() const { return {header_.method_string().data(), header_.method_string().size()}; }
    std::string_view target() const { return target_; }
    // The target up to "?", and what follows it (empty when there is no "?").
    std::string_view path() const { return path_; }
    std::string_view query() const { return query_; }
    bool has_query() const { return has_query_; }
    // The first value of a header, or none.
    std::optional<std::string_view> field(http::field f) const;
    std::optional<std::string_view> field(std::string_view name) const;

    // Path parameters of the matched route (raw, not decoded).
    std::optional<std::string_view> raw_param(std::string_view name) const;
    std::size_t param_count() const { return nparams_; }
    const PathParam& param_at(std::size_t i) const { return params_[i]; }
    void set_params(const PathParam* p, std::size_t n);

    // Reads the body (at most `limit` bytes). Without a connection (tests) the body is empty.
    boost::asio::awaitable<BodyResult> read_body(std::size_t limit);
    boost::asio::thread_pool& blocking_pool() const { return *pool_; }

    // The token the request came with (set by the token check); none for a public path.
    std::optional<TokenScope> scope() const { return scope_; }
    void set_scope(std::optional<TokenScope> s) { scope_ = s; }
    // See BodySource; none and false without a connection (tests).
    std::optional<std::uint32_t> peer_uid() const { return body_ ? body_->peer_uid() : std::nullopt; }
    bool peer_gone() const { return body_ && body_->peer_gone(); }

    // Hands the body of a streamed reply to the connection and answers its header part, which
    // the handler returns. Without a body stream it answers `r.head` as it is.
    Response reply_streamed(StreamedReply r);
    // The connection's side: the body stream of the reply, if the handler set one.
    std::unique_ptr<BodyStream> take_body_stream() { return std::move(stream_); }

private:
    const RequestHeader& header_;
    BodySource* body_;
    boost::asio::thread_pool* pool_;
    std::string_view target_, path_, query_;
    bool has_query_ = false;
    PathParam params_[kMaxParams];
    std::size_t nparams_ = 0;
    std::unique_ptr<BodyStream> stream_;
    std::optional<TokenScope> scope_;
};

// A handler: shared state, then the request (path parameters, query, body are read from it).
struct ApiState;
using Handler = boost::asio::awaitable<Response> (*)(const ApiState& state, Request& req);

namespace detail {
template <class F>
struct OffloadTask {
    F f;
    boost::asio::awaitable<std::invoke_result_t<F&>> operator()() { co_return f(); }
};
}  // namespace detail

// Runs blocking work on the pool and resumes the calling coroutine on its own executor.
// The result type must be default-constructible.
//
// Name a capturing lambda before the co_await: g++ 12 destroys a capturing lambda that is
// created inside a co_await expression at the wrong address.
//     auto work = [path] { return read(path); };
//     auto r = co_await offload(pool, std::move(work));
template <class F>
auto offload(boost::asio::thread_pool& pool, F f) {
    return boost::asio::co_spawn(pool, detail::OffloadTask<F>{std::move(f)}, boost::asio::use_awaitable);
}

// Replies.
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

Response empty_response(unsigned status);
Response plain_text(unsigned status, std::string_view body);
Response json_response(unsigned status, const nlohmann::ordered_json& body);
// OpResponse {"ok", "message"}.
Response op_response(unsigned status, bool ok, std::string_view message);
// 501 {"error": "not implemented"}: the answer of a route whose handler has not landed.
Response not_implemented();

// Percent-decodes `in` (no '+' handling). False on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace hv::api
