#include "api/router.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "api/state.hpp"
#include "api/static_files.hpp"
#include "common/log.hpp"

namespace hv::api {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Router::Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    struct Method {
        http::verb verb;
        Handler handler;
    };
    std::vector<Method> methods;
    std::string allow;

    const Method* find(http::verb v) const {
        if (v == http::verb::head) v = http::verb::get;
        for (const auto& m : methods)
            if (m.verb == v) return &m;
        return nullptr;
    }
};

namespace {

void rebuild_allow(Router::Node& n) {
    n.allow.clear();
    auto add = [&](std::string_view s) {
        if (!n.allow.empty()) n.allow.push_back(',');
        n.allow.append(s);
    };
    // A fixed order: GET (with HEAD, which GET serves), POST, DELETE, then the rest.
    static const http::verb order[] = {http::verb::get, http::verb::post, http::verb::delete_, http::verb::put,
                                       http::verb::patch};
    for (auto v : order)
        for (const auto& m : n.methods)
            if (m.verb == v) {
                add(std::string_view(http::to_string(v).data(), http::to_string(v).size()));
                if (v == http::verb::get) add("HEAD");
            }
}

bool match_from(const Router::Node& n, std::string_view path, std::size_t pos, Router::Match& m) {
    // `pos` is just past a "/"; the segment runs to the next "/" or the end.
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    auto descend = [&](const Router::Node& child) -> bool {
        if (last) {
            if (child.methods.empty()) return false;
            m.node = &child;
            return true;
        }
        return match_from(child, path, slash + 1, m);
    };
    if (auto it = n.statics.find(seg); it != n.statics.end() && descend(*it->second)) return true;
    if (n.param && !seg.empty() && m.nparams < Request::kMaxParams) {
        m.params[m.nparams++] = PathParam{n.param_name, seg};
        if (descend(*n.param)) return true;
        --m.nparams;
    }
    return false;
}

void apply_cors(Response& res, std::optional<std::string_view> origin) {
    if (origin) {
        for (auto allowed : kAllowedOrigins)
            if (*origin == allowed) {
                res.set(http::field::access_control_allow_origin, allowed);
                break;
            }
    }
    res.set(http::field::vary, kCorsVary);
}

}  // namespace

Router::Router(std::shared_ptr<const ApiState> state, std::span<const RouteDef> routes, AuthState auth,
               std::shared_ptr<const StaticFiles> ui)
    : state_(std::move(state)), auth_(std::move(auth)), ui_(std::move(ui)), root_(std::make_unique<Node>()) {
    for (const auto& r : routes) {
        if (r.path.empty() || r.path.front() != '/') throw std::invalid_argument("route path must begin with /");
        Node* n = root_.get();
        std::size_t pos = 1;
        for (;;) {
            std::size_t slash = r.path.find('/', pos);
            std::string_view seg =
                r.path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
            if (!seg.empty() && seg.front() == ':') {
                std::string name(seg.substr(1));
                if (!n->param) {
                    n->param = std::make_unique<Node>();
                    n->param_name = name;
                } else if (n->param_name != name) {
                    throw std::invalid_argument("conflicting parameter names in route " + std::string(r.path));
                }
                n = n->param.get();
            } else {
                auto& child = n->statics[std::string(seg)];
                if (!child) child = std::make_unique<Node>();
                n = child.get();
            }
            if (slash == std::string_view::npos) break;
            pos = slash + 1;
        }
        if (n->find(r.method)) throw std::invalid_argument("duplicate route " + std::string(r.path));
        n->methods.push_back({r.method, r.handler});
        rebuild_allow(*n);
    }
}

Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

bool Router::match(std::string_view path, Match& m) const {
    m = Match{};
    if (path.empty() || path.front() != '/') return false;
    return match_from(*root_, path, 1, m);
}

const std::string& Router::allow_of(const Match& m) { return m.node->allow; }

boost::asio::awaitable<Response> Router::handle(Request& req) const {
    Match m;
    bool found = match(req.path(), m);
    if (!found && ui_) co_return co_await ui_->serve(req);

    auto origin = req.field(http::field::origin);
    if (req.method() == http::verb::options) {
        Response res = empty_response(200);
        res.set(http::field::access_control_allow_methods, kCorsAllowMethods);
        res.set(http::field::access_control_allow_headers, kCorsAllowHeaders);
        apply_cors(res, origin);
        co_return res;
    }
    Response res = co_await inner(req, found ? &m : nullptr);
    apply_cors(res, origin);
    co_return res;
}

boost::asio::awaitable<Response> Router::inner(Request& req, const Match* m) const {
    auto authz = req.field(http::field::authorization);
    auto decision = check_request(auth_, req.method_string(), req.path(), authz ? &*authz : nullptr);
    if (!decision.pass()) {
        Response res = plain_text(decision.status, decision.body);
        if (decision.status == 401) res.set(http::field::www_authenticate, "Bearer");
        co_return res;
    }
    req.set_scope(decision.scope);
    if (!m) co_return empty_response(404);
    const Node::Method* method = m->node->find(req.method());
    if (!method) {
        Response res = empty_response(405);
        res.set(http::field::allow, m->node->allow);
        co_return res;
    }
    if (!method->handler) co_return not_implemented();
    req.set_params(m->params, m->nparams);
    std::string failure;
    try {
        co_return co_await method->handler(*state_, req);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    (void)req.take_body_stream();
    log::error("HTTP handler failed", {{"path", req.path()}, {"error", failure}});
    co_return empty_response(500);
}

}  // namespace hv::api
