// POST /api/v1/dlp/config (switch personal-data kinds and the action at run time, in memory) and
// POST /api/v1/dlp/redact (mask a caller's text with the current switches). Both read their body
// as a free JSON value and use a member only when it has the type they expect.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "api/body.hpp"
#include "api/routes/policy_state.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "secrets/dlp.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kPiiActionUpdated = "PII action mode updated via API";
constexpr std::string_view kDlpUnavailable = "DLP engine unavailable";
constexpr std::array<std::string_view, 5> kPiiKinds = {"ssn", "credit_card", "email", "phone", "ip_address"};

std::string_view pii_action_text(config::PiiAction a) { return a == config::PiiAction::Redact ? "redact" : "block"; }

// Applies the configuration body in its fixed order: the toggle, then the "pii" object, then
// the action.
void apply_dlp_config(secrets::DlpEngine& dlp, const json::Value& body) {
    if (!body.is_object()) return;
    if (auto a = body.find("action"); a != body.end() && a->is_string() && a->get_ref<const std::string&>() == "toggle_pii") {
        std::string kind;
        if (auto t = body.find("pii_type"); t != body.end() && t->is_string()) kind = t->get<std::string>();
        bool enabled = true;
        if (auto e = body.find("enabled"); e != body.end() && e->is_boolean()) enabled = e->get<bool>();
        dlp.set_pii(kind, enabled);
    }
    if (auto pii = body.find("pii"); pii != body.end() && pii->is_object())
        for (std::string_view kind : kPiiKinds)
            if (auto v = pii->find(std::string(kind)); v != pii->end() && v->is_boolean()) dlp.set_pii(kind, v->get<bool>());
    if (auto pa = body.find("pii_action"); pa != body.end() && pa->is_string()) {
        const std::string& text = pa->get_ref<const std::string&>();
        dlp.set_pii_action(text == "redact" ? config::PiiAction::Redact : config::PiiAction::Block);
        log::info(kPiiActionUpdated, {{"pii_action", text}});
    }
}

std::string dlp_config_reply(const secrets::DlpEngine& dlp) {
    const config::PiiSection pii = dlp.pii();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    w.key("pii");
    w.begin_object();
    w.key("ssn");
    w.boolean(pii.ssn);
    w.key("credit_card");
    w.boolean(pii.credit_card);
    w.key("email");
    w.boolean(pii.email);
    w.key("phone");
    w.boolean(pii.phone);
    w.key("ip_address");
    w.boolean(pii.ip_address);
    w.key("action");
    w.string(pii_action_text(pii.action));
    w.end_object();
    w.key("pii_action");
    w.string(pii_action_text(pii.action));
    w.end_object();
    return out;
}

}  // namespace

boost::asio::awaitable<Response> update_dlp_config(const ApiState& state, Request& req) {
    auto body = co_await read_json_value(req);
    if (!body) co_return std::move(body.error());
    if (!state.dlp) co_return op_response(503, false, kDlpUnavailable);
    apply_dlp_config(*state.dlp, *body);
    co_return raw_json(200, dlp_config_reply(*state.dlp));
}

boost::asio::awaitable<Response> test_dlp_redact(const ApiState& state, Request& req) {
    auto body = co_await read_json_value(req);
    if (!body) co_return std::move(body.error());
    if (!state.dlp) co_return op_response(503, false, kDlpUnavailable);
    std::string text;
    if (body->is_object())
        if (auto t = body->find("text"); t != body->end() && t->is_string()) text = std::move(t->get_ref<std::string&>());
    // Up to 2 MiB of text: the five passes run on the blocking pool, off the I/O threads.
    auto work = [dlp = state.dlp, text = std::move(text)]() -> std::string {
        secrets::RedactResult r = dlp->redact(text);
        std::string out;
        out.reserve(text.size() + r.redacted.size() + 64);
        json::Writer w(out);
        w.begin_object();
        w.key("original");
        w.string(text);
        w.key("redacted");
        w.string(r.redacted);
        w.key("count");
        w.u64(r.count);
        w.key("details");
        json::write(w, r.details);
        w.end_object();
        return out;
    };
    std::string out = co_await offload(req.blocking_pool(), std::move(work));
    co_return raw_json(200, std::move(out));
}

}  // namespace hv::api::routes
