#pragma once
// Reading the inputs of a request: the JSON body into a record (or a free JSON value), the
// query string into a query record, and path parameters. Each yields the value or the
// rejection reply (plain text), which the handler returns as it is:
//
//     auto body = co_await read_json<CreateSessionRequest>(req);
//     if (!body) co_return std::move(body.error());
//     auto q = read_query<AuditQuery>(req);
//     if (!q) co_return std::move(q.error());
//     auto id = path_param(req, "id");
//     if (!id) co_return std::move(id.error());
//
// Records are the json::Record declarations of common/json.hpp. A body record is read strictly:
// unknown keys are ignored, a repeated key is refused, optional members may be absent or null,
// only whitespace may follow the complete value ("trailing characters"), and nesting deeper than
// 127 containers is refused, also inside ignored members. Failures are sorted into 400 (not well-formed JSON)
// and 422 (well-formed but not the record), with the path of the offending member.
#include <charconv>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "common/json.hpp"

namespace hv::api {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

inline constexpr std::string_view kExpectedJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferFailedPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

template <class T>
using Extracted = std::expected<T, Response>;

// True when a Content-Type value is application/json or application/<x>+json (any case,
// parameters allowed).
bool is_json_content_type(std::string_view value);

// Steps 1 and 2 of reading a body: the content-type check (415) and buffering at most
// kMaxBodyBytes (413; 400 when the connection fails).
boost::asio::awaitable<Extracted<std::string>> read_json_body_text(Request& req);

// A rejection reply, logged at trace level as "rejecting request".
Response reject(unsigned status, std::string_view kind, std::string body);

// Whether a reader error is a data error (422) rather than a syntax error (400).
bool is_data_error(const json::ReadError& e);
// The reply for a failed body read: `path` is the member path ("ttl_secs", "declared_scope[1]").
Response body_rejection(const json::ReadError& e, const std::string& path);

namespace body_detail {

// The member path of the value being read.
struct Path {
    std::vector<std::string> segments;  // "key" or "[index]"
    std::string render() const;
};

template <class M>
bool read_member(json::Reader& r, M& m, Path& p);

template <class T>
bool read_record(json::Reader& r, T& v, Path& p) {
    using Info = json::detail::RecordInfo<T>;
    int c = r.peek();
    if (c == '[') return json::Codec<T>::read_array(r, v);  // the positional form
    if (c != '{') return r.fail_invalid_type(json::Codec<T>::expected());
    if (!r.enter_object()) return false;
    std::uint64_t seen = 0;
    std::string key;
    for (;;) {
        int k = r.next_key(key);
        if (k < 0) return false;
        if (k == 0) break;
        std::size_t idx = Info::count;
        for (std::size_t i = 0; i < Info::count; ++i)
            if (Info::names[i] == key) {
                idx = i;
                break;
            }
        if (idx < Info::count && (seen & (std::uint64_t(1) << idx))) return r.fail_duplicate(Info::names[idx]);
        // From here on a failure belongs to this member (left on the path).
        p.segments.push_back(key);
        if (!r.colon()) return false;
        if (idx == Info::count) {
            if (!r.skip_value()) return false;
        } else {
            seen |= std::uint64_t(1) << idx;
            bool ok = false;
            std::apply(
                [&](const auto&... f) {
                    std::size_t i = 0;
                    ((i++ == idx ? (ok = read_member(r, v.*(f.ptr), p), 0) : 0), ...);
                },
                json::Record<T>::fields);
            if (!ok) return false;
        }
        p.segments.pop_back();
    }
    if (!r.leave_object()) return false;
    for (std::size_t i = 0; i < Info::count; ++i)
        if (Info::required[i] && !(seen & (std::uint64_t(1) << i))) return r.fail_missing(Info::names[i]);
    return true;
}

template <class T>
bool read_member(json::Reader& r, std::optional<T>& m, Path& p) {
    bool is_null = false;
    if (!r.read_null_if_present(is_null)) return false;
    if (is_null) {
        m.reset();
        return true;
    }
    T t{};
    if (!read_member(r, t, p)) return false;
    m = std::move(t);
    return true;
}

template <class T>
bool read_member(json::Reader& r, std::vector<T>& v, Path& p) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.enter_array()) return false;
    v.clear();
    for (std::size_t i = 0;; ++i) {
        int k = r.next_element();
        if (k < 0) return false;
        if (k == 0) break;
        p.segments.push_back("[" + std::to_string(i) + "]");
        T t{};
        if (!read_member(r, t, p)) return false;
        p.segments.pop_back();
        v.push_back(std::move(t));
    }
    return r.leave_array();
}

template <class M>
bool read_member(json::Reader& r, M& m, Path& p) {
    if constexpr (json::has_record<M>::value) return read_record(r, m, p);
    else return json::Codec<M>::read(r, m);
}

}  // namespace body_detail

// Steps 3 to 6: the record from the body text, or the 400/422 reply.
template <class T>
Extracted<T> parse_json_body(std::string_view text) {
    json::Reader r(text);
    body_detail::Path path;
    T v{};
    if (!body_detail::read_record(r, v, path)) return std::unexpected(body_rejection(r.error(), path.render()));
    if (!r.finish()) return std::unexpected(body_rejection(r.error(), {}));
    return v;
}

// A free JSON value (one well-formed JSON document, whitespace around it), or the 400 reply.
Extracted<json::Value> parse_json_value_body(std::string_view text);

// The whole body-reading step for record T.
template <class T>
boost::asio::awaitable<Extracted<T>> read_json(Request& req) {
    auto text = co_await read_json_body_text(req);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_json_body<T>(*text);
}

// The body-reading step for a free JSON value.
boost::asio::awaitable<Extracted<json::Value>> read_json_value(Request& req);

// ---- query strings ----

// The decoded key-value pairs of a query string ("+" is a space, %XX escapes decoded, bad
// escapes kept as they are, invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

namespace query_detail {

// Reads one query value into a member; false with `err` set on failure.
bool parse_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& err);
bool parse_signed(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& err);

template <class M>
bool from_text(std::string_view s, M& out, std::string& err) {
    if constexpr (json::is_optional<M>::value) {
        typename M::value_type v{};
        if (!from_text(s, v, err)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        out.assign(s);
        return true;
    } else if constexpr (std::is_same_v<M, bool>) {
        if (s == "true") out = true;
        else if (s == "false") out = false;
        else {
            err = "provided string was not `true` or `false`";
            return false;
        }
        return true;
    } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
        std::uint64_t v = 0;
        if (!parse_unsigned(s, std::numeric_limits<M>::max(), v, err)) return false;
        out = static_cast<M>(v);
        return true;
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        std::int64_t v = 0;
        if (!parse_signed(s, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v, err)) return false;
        out = static_cast<M>(v);
        return true;
    } else if constexpr (json::has_enum<M>::value) {
        if (auto e = json::from_name<M>(s)) {
            out = *e;
            return true;
        }
        json::Reader r("");
        r.fail_unknown_variant(s, json::Enum<M>::names.data(), json::Enum<M>::names.size());
        err = r.error().message;
        return false;
    } else {
        static_assert(sizeof(M) == 0, "unsupported query member type");
    }
}

}  // namespace query_detail

// The query record T from a query string, or the 400 reply.
template <class T>
Extracted<T> parse_query(std::string_view query) {
    using Info = json::detail::RecordInfo<T>;
    T v{};
    std::uint64_t seen = 0;
    std::string err;
    for (const auto& [key, value] : parse_query_pairs(query)) {
        std::size_t idx = Info::count;
        for (std::size_t i = 0; i < Info::count; ++i)
            if (Info::names[i] == key) idx = i;
        if (idx == Info::count) continue;
        if (seen & (std::uint64_t(1) << idx)) {
            err = "duplicate field `" + std::string(Info::names[idx]) + "`";
            break;
        }
        seen |= std::uint64_t(1) << idx;
        bool ok = true;
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                ((i++ == idx ? (ok = query_detail::from_text(value, v.*(f.ptr), err), 0) : 0), ...);
            },
            json::Record<T>::fields);
        if (!ok) break;
    }
    if (err.empty())
        for (std::size_t i = 0; i < Info::count; ++i)
            if (Info::required[i] && !(seen & (std::uint64_t(1) << i))) {
                err = "missing field `" + std::string(Info::names[i]) + "`";
                break;
            }
    if (!err.empty()) return std::unexpected(reject(400, "query", std::string(kQueryPrefix) + err));
    return v;
}

template <class T>
Extracted<T> read_query(const Request& req) {
    return parse_query<T>(req.query());
}

// ---- path parameters ----

// A path parameter of the matched route, percent-decoded; 400 when it is not UTF-8 text.
Extracted<std::string> path_param(const Request& req, std::string_view name);

}  // namespace hv::api
