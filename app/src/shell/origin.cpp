#include "shell/origin.hpp"

#include <algorithm>
#include <cctype>

#include "shell/embedded.hpp"

namespace hv::app {

namespace {

constexpr std::string_view kHost = "localhost";

// The scheme of an absolute address, lower-cased; empty when there is none.
std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string s;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return s;
}

}  // namespace

std::string app_url(std::string_view path) {
    std::string s(kAppScheme);
    s.append("://").append(kHost).append("/").append(path);
    return s;
}

bool is_app_url(std::string_view url) {
    std::string prefix(kAppScheme);
    prefix.append("://").append(kHost).append("/");
    return url.substr(0, prefix.size()) == prefix;
}

bool is_below(std::string_view url, std::string_view base) {
    return !base.empty() && base.back() == '/' && url.substr(0, base.size()) == base;
}

std::string page_pattern(std::string_view base) {
    const auto authority = base.find("://");
    if (authority == std::string_view::npos) return {};
    const auto path = base.find('/', authority + 3);
    std::string_view host = base.substr(authority + 3, path == std::string_view::npos ? std::string_view::npos : path - authority - 3);
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
        host = host.substr(0, colon);
    return std::string(base.substr(0, authority + 3)) + std::string(host) + "/*";
}

Navigation classify_navigation(std::string_view url) {
    if (is_app_url(url)) return Navigation::Stay;
    std::string scheme = scheme_of(url);
    if (scheme == "http" || scheme == "https") {
        // Only a real address of a host, not "http:" alone.
        return url.size() > scheme.size() + 3 && url.substr(scheme.size(), 3) == "://" ? Navigation::Open
                                                                                     : Navigation::Refuse;
    }
    if ((scheme == "mailto" || scheme == "tel") && url.size() > scheme.size() + 1) return Navigation::Open;
    return Navigation::Refuse;
}

std::string bundle_path(std::string_view url) {
    if (!is_app_url(url)) return {};
    std::string_view rest = url.substr(kAppScheme.size() + 3 + kHost.size() + 1);
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    if (rest.empty()) return "index.html";
    std::string path(rest);
    // Percent-escapes and dot segments are refused rather than decoded: the bundle has neither.
    if (path.find('%') != std::string::npos || path.find('\\') != std::string::npos) return {};
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        std::string_view seg(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
        if (seg.empty() || seg == "." || seg == "..") return {};
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return path;
}

}  // namespace hv::app

namespace hv::app::embedded {

std::string_view mime_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

}  // namespace hv::app::embedded
