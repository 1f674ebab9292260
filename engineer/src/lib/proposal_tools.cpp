#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "lib/args.hpp"
#include "lib/tools.hpp"

namespace hv::engineer {
namespace {

constexpr std::string_view kRecorded = "proposal recorded — the operator will see a one-click button to apply it";
constexpr std::string_view kNoAnswer = "(no answer)";
constexpr std::string_view kAnalystPrompt = "You are a senior security analyst. Answer concisely and concretely.";
// What the security model may answer; a larger reply is cut here and then fails to read.
constexpr std::size_t kMaxConsultReply = std::size_t{16} << 20;

json::Value string_property() { return json::Value{{"type", "string"}}; }

}  // namespace

ToolDefinition ProposeAction::definition(std::string_view) const {
    json::Value kind{{"type", "string"},
                     {"enum", json::Value::array({"remove_skill", "block_file", "block_domain", "set_enforce"})}};
    return {"propose_action",
            "Propose ONE concrete remediation the operator can apply with a single click. Call this for EVERY "
            "actionable recommendation (don't only describe it in prose). kind ∈ {remove_skill (target = absolute "
            "path of the malicious skill file), block_file (target = file path/glob), block_domain (target = domain), "
            "set_enforce (target = 'on' or 'off')}. reason = one short line. This does NOT execute — the operator "
            "confirms with a button.",
            json::Value{{"type", "object"},
                        {"properties",
                         json::Value{{"kind", std::move(kind)}, {"target", string_property()}, {"reason", string_property()}}},
                        {"required", json::Value::array({"kind", "target", "reason"})}}};
}

async::Task<ToolOutput> ProposeAction::call(std::string arguments) const {
    auto a = read_args<ProposeArgs>(arguments);
    if (!a) co_return std::unexpected(std::move(a.error()));
    list_->append(Proposal{std::move(a->kind), std::move(a->target), std::move(a->reason)});
    co_return output_text(json::Value{{"status", std::string(kRecorded)}});
}

ToolDefinition ConsultSecurity::definition(std::string_view) const {
    return {"consult_security_model",
            "Ask the local specialised security model (ZySec) for a threat judgement or security reasoning ('is this a "
            "real risk / how severe / what policy').",
            json::Value{{"type", "object"},
                        {"properties", json::Value{{"question", string_property()}}},
                        {"required", json::Value::array({"question"})}}};
}

async::Task<ToolOutput> ConsultSecurity::call(std::string arguments) const {
    auto a = read_args<ConsultArgs>(arguments);
    if (!a) co_return std::unexpected(std::move(a.error()));
    const json::Value body{{"model", model_},
                           {"messages", json::Value::array({json::Value{{"role", "system"}, {"content", kAnalystPrompt}},
                                                            json::Value{{"role", "user"}, {"content", a->question}}})},
                           {"max_tokens", 256}};
    http::Request r;
    r.method = "POST";
    r.url = url_ + "/chat/completions";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::dump(body);
    r.timeout = options_.total_timeout;
    r.connect_timeout = options_.connect_timeout;
    r.max_body = kMaxConsultReply;
    auto client = http::Client::create();
    auto reply = co_await http::fetch(*client, std::move(r));
    if (!reply) co_return std::unexpected(reply.error().message());
    // Any status: an error object simply holds no answer.
    auto v = json::parse(reply->body);
    if (!v) co_return std::unexpected(v.error().to_string());
    const json::Value* content = nullptr;
    if (v->is_object() && v->contains("choices") && (*v)["choices"].is_array() && !(*v)["choices"].empty()) {
        const auto& first = (*v)["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content"))
            content = &first["message"]["content"];
    }
    if (content == nullptr || !content->is_string()) co_return std::string(kNoAnswer);
    co_return content->get<std::string>();
}

}  // namespace hv::engineer
