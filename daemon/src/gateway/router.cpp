#include "gateway/router.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"
#include "gateway/capture.hpp"

namespace hv::gateway::router {
namespace {

constexpr std::string_view kLogRouting = "Gateway: routing request";
constexpr std::string_view kLogBodyFailed = "Gateway: failed to read request body";
constexpr std::string_view kLogUpstreamFailed = "Gateway: upstream request failed";
constexpr std::string_view kLogUpstreamBodyFailed = "Gateway: failed to read upstream response body";
constexpr std::string_view kMsgBodyFailed = "failed to read request body";
constexpr std::string_view kMsgUpstreamError = "upstream error: ";
constexpr std::string_view kMsgUpstreamBodyFailed = "failed to read upstream response";
constexpr std::string_view kMsgConnect = "CONNECT not supported";
constexpr std::string_view kMsgBadTarget = "invalid request target";
constexpr std::string_view kMsgBusy = "gateway busy: too many large request bodies at once, try again";

// Hop-by-hop and proxy headers that never reach the provider.
constexpr std::string_view kDroppedRequestHeaders[] = {"te",         "host",           "upgrade",
                                                       "connection", "keep-alive",     "proxy-connection",
                                                       "transfer-encoding", "proxy-authorization"};
// Framing of the provider's connection, not of the agent's.
constexpr std::string_view kDroppedReplyHeaders[] = {"transfer-encoding", "connection", "keep-alive"};

template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&names)[N]) {
    for (auto n : names)
        if (utf8::equals_ascii_lower(name, n)) return true;
    return false;
}

struct Target {
    std::string path;
    std::string query;  // "?" and the query text, or empty
};

// Origin form as it is; absolute form cut to its path and query; anything else refused, so that
// no part of a request picks the host its key is sent to.
std::optional<Target> split_target(std::string_view t) {
    if (t.starts_with('/')) {
        const auto q = t.find('?');
        return Target{std::string(t.substr(0, q)), q == std::string_view::npos ? std::string() : std::string(t.substr(q))};
    }
    const auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string scheme(t.substr(0, scheme_end));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = t.substr(scheme_end + 3);
    const auto path_at = rest.find_first_of("/?");
    if (path_at == 0 || rest.empty()) return std::nullopt;  // no authority
    if (path_at == std::string_view::npos) return Target{"/", ""};
    rest.remove_prefix(path_at);
    if (rest.front() == '?') return Target{"/", std::string(rest)};
    const auto q = rest.find('?');
    return Target{std::string(rest.substr(0, q)), q == std::string_view::npos ? std::string() : std::string(rest.substr(q))};
}

bool is_event_stream(const Headers& headers) {
    const std::string* ct = providers::first_header(headers, "content-type");
    return ct && providers::is_visible_ascii(*ct) && ct->find("text/event-stream") != std::string::npos;
}

}  // namespace

GatewayReply error_response(unsigned status, std::string_view message) {
    nlohmann::ordered_json inner;
    inner["message"] = std::string(message);
    inner["type"] = "gateway_error";
    nlohmann::ordered_json body;
    body["error"] = std::move(inner);
    GatewayReply r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

async::Task<GatewayReply> proxy_handler(const GatewayState& state, const ClientRequest& request, BodyReader& body_reader) {
    if (request.method == "CONNECT") co_return error_response(405, kMsgConnect);
    auto target = split_target(request.target);
    if (!target) co_return error_response(400, kMsgBadTarget);

    const providers::ProviderInfo& provider = providers::detect_provider(target->path, request.headers);
    const std::string provider_name(provider.name);
    log::debug(kLogRouting, {{"provider", provider_name},
                             {"method", request.method},
                             {"path", mask::mask_text(target->path)}});

    auto body = co_await body_reader.read_body(kMaxRequestBody);
    if (!body && body_reader.over_budget()) co_return error_response(503, kMsgBusy);
    if (!body) {
        log::error(kLogBodyFailed, {{"err", body.error()}});
        co_return error_response(400, kMsgBodyFailed);
    }

    const auto captured = capture::parse_request(*body, provider_name);
    capture::emit_request_event(captured, state);

    upstream::Request up;
    up.method = request.method;
    up.target = target->path + target->query;
    bool has_length = false, chunked = false;
    for (const auto& [name, value] : request.headers) {
        if (utf8::equals_ascii_lower(name, "transfer-encoding")) chunked = true;
        if (listed(name, kDroppedRequestHeaders)) continue;
        if (utf8::equals_ascii_lower(name, "content-length")) {
            if (has_length) continue;  // the parser made sure every copy agrees
            has_length = true;
        }
        up.headers.emplace_back(name, value);
    }
    if (!has_length && (chunked || !body->empty())) up.headers.emplace_back("content-length", std::to_string(body->size()));
    up.body = std::move(*body);

    auto origin = upstream::parse_origin(providers::upstream_base_url(provider));
    if (!origin) {
        log::error(kLogUpstreamFailed, {{"provider", provider_name}, {"err", origin.error()}});
        co_return error_response(502, std::string(kMsgUpstreamError) + origin.error().to_string());
    }
    auto reply = co_await state.client->exchange(std::move(*origin), std::move(up));
    if (!reply) {
        if (reply.error().at == upstream::FailedAt::Request) {
            log::error(kLogUpstreamFailed, {{"provider", provider_name}, {"err", reply.error().error}});
            co_return error_response(502, std::string(kMsgUpstreamError) + reply.error().error.to_string());
        }
        log::error(kLogUpstreamBodyFailed, {{"err", reply.error().error}});
        co_return error_response(502, kMsgUpstreamBodyFailed);
    }

    if (is_event_stream(reply->headers)) {
        const std::string text = utf8::sanitize(reply->body);
        capture::emit_response_event(capture::parse_sse_stream(text, provider_name), state);
    } else {
        capture::emit_response_event(capture::parse_response(reply->body, provider_name), state);
    }

    GatewayReply out;
    out.status = reply->status;
    for (auto& [name, value] : reply->headers)
        if (!listed(name, kDroppedReplyHeaders)) out.headers.emplace_back(std::move(name), std::move(value));
    out.body = std::move(reply->body);
    co_return out;
}

}  // namespace hv::gateway::router
