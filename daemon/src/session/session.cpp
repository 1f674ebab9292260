#include "session/session.hpp"

namespace hv::session {

namespace {

// The variants a reader can name: the nine named kinds, then "custom".
constexpr std::array<std::string_view, 10> kVariants = {
    "claude", "chatgpt", "gemini", "deepseek", "cursor", "copilot", "codex", "devin", "driver", "custom",
};
constexpr size_t kCustomIndex = 9;

time::Timestamp read_clock(const Clock& clock) { return clock ? clock() : time::now(); }

}  // namespace

std::string_view state_name(SessionState s) { return json::name_of(s); }

std::optional<AgentType::Kind> AgentType::named(std::string_view name) {
    for (size_t i = 0; i < kAgentKindNames.size(); ++i)
        if (kAgentKindNames[i] == name) return static_cast<Kind>(i);
    return std::nullopt;
}

AgentType AgentType::from_class(std::string_view cls) {
    static constexpr std::array<std::pair<std::string_view, Kind>, 7> kClasses = {{
        {"claude", Kind::Claude},
        {"chatgpt", Kind::Chatgpt},
        {"gemini", Kind::Gemini},
        {"cursor", Kind::Cursor},
        {"copilot", Kind::Copilot},
        {"codex", Kind::Codex},
        {"devin", Kind::Devin},
    }};
    for (const auto& [name, kind] : kClasses)
        if (name == cls) return AgentType(kind);
    return custom(std::string(cls));
}

std::string AgentType::display() const {
    if (kind_ == Kind::Custom) return custom_;
    return std::string(kAgentKindNames[static_cast<size_t>(kind_)]);
}

Session Session::make(std::string id, AgentType agent_type, std::string actor, std::vector<std::string> declared_scope,
                      std::optional<uint64_t> ttl_secs, const Clock& clock) {
    Session s;
    s.id = std::move(id);
    s.agent_type = std::move(agent_type);
    s.actor = std::move(actor);
    s.declared_scope = std::move(declared_scope);
    s.ttl_secs = ttl_secs;
    s.start_time = read_clock(clock);
    s.last_event_at = read_clock(clock);
    return s;
}

std::string Session::to_json() const { return json::to_string(*this); }
void Session::append_json(std::string& out) const { json::append(out, *this); }

json::ReadResult<Session> Session::from_json(std::string_view bytes) { return json::from_json<Session>(bytes); }

std::string encode_session(const Session& s) { return s.to_json(); }

std::string encode_session(const Session& s, size_t expected) {
    std::string out;
    out.reserve(expected + expected / 8 + 64);
    s.append_json(out);
    return out;
}

std::optional<Session> decode_session(std::string_view bytes) {
    auto r = Session::from_json(bytes);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace hv::session

namespace hv::json {

void Codec<session::AgentType>::write(Writer& w, const session::AgentType& a) {
    if (!a.is_custom()) {
        w.string(session::kAgentKindNames[static_cast<size_t>(a.kind())]);
        return;
    }
    w.begin_object();
    w.key("custom");
    w.string(a.custom_name());
    w.end_object();
}

bool Codec<session::AgentType>::read(Reader& r, session::AgentType& a) {
    using session::AgentType;
    if (r.failed()) return false;
    auto lookup = [&](const std::string& s, size_t& idx) -> bool {
        for (size_t k = 0; k < session::kVariants.size(); ++k)
            if (session::kVariants[k] == s) {
                idx = k;
                return true;
            }
        return r.fail_unknown_variant(s, session::kVariants.data(), session::kVariants.size());
    };
    int c = r.peek();
    if (c == '"') {
        std::string s;
        size_t idx = 0;
        if (!r.read_string(s) || !lookup(s, idx)) return false;
        if (idx == session::kCustomIndex) return r.fail_at("invalid type: unit variant, expected newtype variant");
        a = AgentType(static_cast<AgentType::Kind>(idx));
        return true;
    }
    if (c == '{') {
        if (!r.enter_object()) return false;
        if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
        std::string s;
        size_t idx = 0;
        if (!r.read_string(s) || !lookup(s, idx) || !r.colon()) return false;
        if (idx == session::kCustomIndex) {
            std::string name;
            if (!r.read_string(name)) return false;
            a = AgentType::custom(std::move(name));
        } else {
            bool is_null = false;
            if (!r.read_null_if_present(is_null)) return false;
            if (!is_null) return r.fail_invalid_type("unit");
            a = AgentType(static_cast<AgentType::Kind>(idx));
        }
        int e = r.peek();
        if (e == '}') return r.leave_object();
        if (e == -1) return r.fail_at("EOF while parsing an object");
        return r.fail_at("expected value");
    }
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    return r.fail_peek("expected value");
}

}  // namespace hv::json
