#include "api/http.hpp"

#include <cstring>

namespace hv::api {

Request::Request(const RequestHeader& header, BodySource* body, boost::asio::thread_pool* pool)
    : header_(header), body_(body), pool_(pool) {
    auto t = header_.target();
    target_ = std::string_view(t.data(), t.size());
    // The absolute form ("http://host:port/path?query") names the resource its path names.
    std::string_view local = target_;
    if (const auto scheme = local.find("://"); scheme != std::string_view::npos && !local.starts_with('/')) {
        const std::string_view rest = local.substr(scheme + 3);
        const auto path_at = rest.find_first_of("/?");
        local = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
        if (local.empty() || local.front() == '?') {
            path_ = "/";
            if (!local.empty()) {
                query_ = local.substr(1);
                has_query_ = true;
            }
            return;
        }
    }
    auto q = local.find('?');
    if (q == std::string_view::npos) {
        path_ = local;
    } else {
        path_ = local.substr(0, q);
        query_ = local.substr(q + 1);
        has_query_ = true;
    }
}

std::optional<std::string_view> Request::field(http::field f) const {
    auto it = header_.find(f);
    if (it == header_.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

std::optional<std::string_view> Request::field(std::string_view name) const {
    auto it = header_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == header_.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

std::optional<std::string_view> Request::raw_param(std::string_view name) const {
    for (std::size_t i = 0; i < nparams_; ++i)
        if (params_[i].name == name) return params_[i].raw;
    return std::nullopt;
}

void Request::set_params(const PathParam* p, std::size_t n) {
    nparams_ = n < kMaxParams ? n : kMaxParams;
    for (std::size_t i = 0; i < nparams_; ++i) params_[i] = p[i];
}

boost::asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
    if (!body_) co_return std::string();
    co_return co_await body_->read_body(limit);
}

Response Request::reply_streamed(StreamedReply r) {
    stream_ = std::move(r.body);
    return std::move(r.head);
}

Response empty_response(unsigned status) {
    Response r{static_cast<http::status>(status), 11};
    return r;
}

Response plain_text(unsigned status, std::string_view body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, kTextPlain);
    r.body().assign(body.data(), body.size());
    return r;
}

Response json_response(unsigned status, const nlohmann::ordered_json& body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, kApplicationJson);
    r.body() = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response op_response(unsigned status, bool ok, std::string_view message) {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["message"] = message;
    return json_response(status, j);
}

Response not_implemented() {
    nlohmann::ordered_json j;
    j["error"] = "not implemented";
    return json_response(501, j);
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
    }
    return true;
}

}  // namespace hv::api
