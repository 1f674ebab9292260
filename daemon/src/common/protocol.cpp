#include "common/protocol.hpp"

namespace hv {
namespace {

using T = ClientRequest::Type;

constexpr std::array<std::string_view, 13> kRequestNames = {
    "subscribe",      "get_status",       "get_events",      "scan_skill",    "update_policy",
    "set_network_mode", "get_network_mode", "set_enforce_mode", "add_key_route", "remove_key_route",
    "add_comment",    "record_intent",    "scan_skills_auto",
};
constexpr std::array<std::string_view, 13> kVariantNames = {
    "Subscribe",      "GetStatus",      "GetEvents",      "ScanSkill",   "UpdatePolicy",
    "SetNetworkMode", "GetNetworkMode", "SetEnforceMode", "AddKeyRoute", "RemoveKeyRoute",
    "AddComment",     "RecordIntent",   "ScanSkillsAuto",
};

enum class M { Limit, Path, Action, Value, NetMode, EnfMode, KeyName, KeyValue, Destination, Record };
struct Member {
    std::string_view name;
    M kind;
    bool required;
};
struct Shape {
    std::array<Member, 3> members;
    size_t count;
};

Shape shape_of(T t) {
    switch (t) {
        case T::GetEvents: return {{{{"limit", M::Limit, false}}}, 1};
        case T::ScanSkill: return {{{{"path", M::Path, true}}}, 1};
        case T::UpdatePolicy: return {{{{"action", M::Action, true}, {"value", M::Value, false}}}, 2};
        case T::SetNetworkMode: return {{{{"mode", M::NetMode, true}}}, 1};
        case T::SetEnforceMode: return {{{{"mode", M::EnfMode, true}}}, 1};
        case T::AddKeyRoute:
            return {{{{"key_name", M::KeyName, true}, {"key_value", M::KeyValue, true}, {"destination", M::Destination, true}}},
                    3};
        case T::RemoveKeyRoute: return {{{{"key_name", M::KeyName, true}}}, 1};
        case T::RecordIntent: return {{{{"record", M::Record, true}}}, 1};
        default: return {{}, 0};
    }
}

template <class E>
std::expected<E, std::string> mode_from(const json::Content& c) {
    const auto& names = json::Enum<E>::names;
    auto lookup = [&](const std::string& s) -> std::expected<E, std::string> {
        if (auto e = json::from_name<E>(s)) return *e;
        return std::unexpected("unknown variant `" + s + "`, expected " + json::one_of(names.data(), names.size()));
    };
    using K = json::Content::Kind;
    if (c.kind == K::String) return lookup(c.s);
    if (c.kind == K::Map) {
        if (c.map.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto e = lookup(c.map[0].first);
        if (!e) return e;
        if (c.map[0].second.kind != K::Null)
            return std::unexpected("invalid type: " + c.map[0].second.unexpected() + ", expected unit");
        return e;
    }
    return std::unexpected("invalid type: " + c.unexpected() + ", expected string or map");
}

// Takes one member's value; an error text on failure.
std::optional<std::string> take(ClientRequest& req, M kind, const json::Content& c) {
    using K = json::Content::Kind;
    auto text = [&](std::string& out) -> std::optional<std::string> {
        if (c.kind != K::String) return "invalid type: " + c.unexpected() + ", expected a string";
        out = c.s;
        return std::nullopt;
    };
    switch (kind) {
        case M::Limit:
            if (c.kind == K::Null) {
                req.limit.reset();
                return std::nullopt;
            }
            if (c.kind == K::U64) {
                req.limit = c.u;
                return std::nullopt;
            }
            if (c.kind == K::I64) return "invalid value: integer `" + std::to_string(c.i) + "`, expected usize";
            return "invalid type: " + c.unexpected() + ", expected usize";
        case M::Path: return text(req.path);
        case M::Action: return text(req.action);
        case M::KeyName: return text(req.key_name);
        case M::KeyValue: return text(req.key_value);
        case M::Destination: return text(req.destination);
        case M::Value:
            if (c.kind == K::Null) req.value.reset();
            else req.value = c.to_value();
            return std::nullopt;
        case M::Record: req.record = c.to_value(); return std::nullopt;
        case M::NetMode: {
            auto m = mode_from<NetworkMode>(c);
            if (!m) return m.error();
            req.network_mode = *m;
            return std::nullopt;
        }
        case M::EnfMode: {
            auto m = mode_from<EnforceMode>(c);
            if (!m) return m.error();
            req.enforce_mode = *m;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_body(ClientRequest& req, const json::Content& body, bool seq_form) {
    Shape s = shape_of(req.type);
    if (seq_form) {
        size_t n = body.seq.size();
        for (size_t i = 0; i < s.count; ++i) {
            if (i >= n) {
                return "invalid length " + std::to_string(n) + ", expected struct variant ClientRequest::" +
                       std::string(kVariantNames[static_cast<size_t>(req.type)]) + " with " + std::to_string(s.count) +
                       (s.count == 1 ? " element" : " elements");
            }
            if (auto e = take(req, s.members[i].kind, body.seq[i])) return e;
        }
        if (n > s.count)
            return "invalid length " + std::to_string(n) + ", expected " + std::to_string(s.count) +
                   (s.count == 1 ? " element in sequence" : " elements in sequence");
        return std::nullopt;
    }
    if (s.count == 0) return std::nullopt;
    bool seen[3] = {false, false, false};
    for (const auto& [k, v] : body.map) {
        for (size_t i = 0; i < s.count; ++i) {
            if (s.members[i].name != k) continue;
            if (seen[i]) return "duplicate field `" + k + "`";
            seen[i] = true;
            if (auto e = take(req, s.members[i].kind, v)) return e;
        }
    }
    for (size_t i = 0; i < s.count; ++i)
        if (s.members[i].required && !seen[i]) return "missing field `" + std::string(s.members[i].name) + "`";
    return std::nullopt;
}

bool read_tag(json::Reader& r, ClientRequest::Type& out) {
    if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
    std::string s;
    if (!r.read_string(s)) return false;
    for (size_t i = 0; i < kRequestNames.size(); ++i)
        if (kRequestNames[i] == s) {
            out = static_cast<ClientRequest::Type>(i);
            return true;
        }
    return r.fail_unknown_variant(s, kRequestNames.data(), kRequestNames.size());
}

}  // namespace

std::string_view network_mode_name(NetworkMode m) { return json::name_of(m); }
std::string_view network_mode_display(NetworkMode m) {
    static constexpr std::array<std::string_view, 3> d = {"Low", "Medium", "High"};
    return d[static_cast<size_t>(m)];
}
std::string_view enforce_mode_name(EnforceMode m) { return json::name_of(m); }
std::string_view enforce_mode_display(EnforceMode m) {
    static constexpr std::array<std::string_view, 2> d = {"Enforce", "Observe"};
    return d[static_cast<size_t>(m)];
}

std::string_view ClientRequest::type_name(Type t) { return kRequestNames[static_cast<size_t>(t)]; }

std::expected<ClientRequest, std::string> ClientRequest::parse(std::string_view line) {
    json::Reader r(line);
    ClientRequest req;
    json::Content body;
    bool seq_form = false;
    bool have_tag = false;
    int c = r.peek();
    if (c == '{') {
        body.kind = json::Content::Kind::Map;
        if (!r.enter_object()) return std::unexpected(r.error().to_string());
        std::string key;
        while (true) {
            int k = r.next_key(key);
            if (k < 0) return std::unexpected(r.error().to_string());
            if (k == 0) break;
            if (key == "type") {
                if (have_tag) {
                    r.fail_duplicate("type");
                    return std::unexpected(r.error().to_string());
                }
                if (!r.colon() || !read_tag(r, req.type)) return std::unexpected(r.error().to_string());
                have_tag = true;
                continue;
            }
            json::Content v;
            if (!r.colon() || !r.read_content(v)) return std::unexpected(r.error().to_string());
            body.map.emplace_back(std::move(key), std::move(v));
        }
        if (!r.leave_object()) return std::unexpected(r.error().to_string());
        if (!have_tag) {
            r.fail_missing("type");
            return std::unexpected(r.error().to_string());
        }
    } else if (c == '[') {
        seq_form = true;
        body.kind = json::Content::Kind::Seq;
        if (!r.enter_array()) return std::unexpected(r.error().to_string());
        int k = r.next_element();
        if (k < 0) return std::unexpected(r.error().to_string());
        if (k == 0) {
            r.leave_array();
            r.fail_missing("type");
            return std::unexpected(r.error().to_string());
        }
        if (!read_tag(r, req.type)) return std::unexpected(r.error().to_string());
        while (true) {
            int e = r.next_element();
            if (e < 0) return std::unexpected(r.error().to_string());
            if (e == 0) break;
            json::Content v;
            if (!r.read_content(v)) return std::unexpected(r.error().to_string());
            body.seq.push_back(std::move(v));
        }
        if (!r.leave_array()) return std::unexpected(r.error().to_string());
    } else {
        r.fail_invalid_type("internally tagged enum ClientRequest");
        return std::unexpected(r.error().to_string());
    }
    if (auto e = read_body(req, body, seq_form)) return std::unexpected(*e);
    if (!r.finish()) return std::unexpected(r.error().to_string());
    return req;
}

std::string ClientRequest::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(type_name(type));
    switch (type) {
        case Type::GetEvents:
            w.key("limit");
            json::write(w, limit);
            break;
        case Type::ScanSkill:
            w.key("path");
            w.string(path);
            break;
        case Type::UpdatePolicy:
            w.key("action");
            w.string(action);
            w.key("value");
            if (value) w.value(*value);
            else w.null();
            break;
        case Type::SetNetworkMode:
            w.key("mode");
            w.string(network_mode_name(network_mode));
            break;
        case Type::SetEnforceMode:
            w.key("mode");
            w.string(enforce_mode_name(enforce_mode));
            break;
        case Type::AddKeyRoute:
            w.key("key_name");
            w.string(key_name);
            w.key("key_value");
            w.string(key_value);
            w.key("destination");
            w.string(destination);
            break;
        case Type::RemoveKeyRoute:
            w.key("key_name");
            w.string(key_name);
            break;
        case Type::RecordIntent:
            w.key("record");
            w.value(record);
            break;
        default: break;
    }
    w.end_object();
    return out;
}

std::string ClientRequest::debug() const {
    std::string name(kVariantNames[static_cast<size_t>(type)]);
    auto q = [](std::string_view s) { return json::debug_quote(s); };
    switch (type) {
        case Type::GetEvents:
            return name + " { limit: " + (limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None")) + " }";
        case Type::ScanSkill: return name + " { path: " + q(path) + " }";
        case Type::UpdatePolicy:
            return name + " { action: " + q(action) + ", value: " + (value ? "Some(" + json::dump(*value) + ")" : "None") +
                   " }";
        case Type::SetNetworkMode: return name + " { mode: " + std::string(network_mode_display(network_mode)) + " }";
        case Type::SetEnforceMode: return name + " { mode: " + std::string(enforce_mode_display(enforce_mode)) + " }";
        case Type::AddKeyRoute:
            return name + " { key_name: " + q(key_name) + ", key_value: \"<redacted>\", destination: " + q(destination) +
                   " }";
        case Type::RemoveKeyRoute: return name + " { key_name: " + q(key_name) + " }";
        case Type::RecordIntent: return name + " { record: " + json::dump(record) + " }";
        default: return name;
    }
}

DaemonMessage DaemonMessage::error(std::string message) {
    DaemonMessage m{Type::Error};
    m.message = std::move(message);
    return m;
}
DaemonMessage DaemonMessage::of_event(SecurityEvent e) {
    DaemonMessage m{Type::Event};
    m.event = std::move(e);
    return m;
}
DaemonMessage DaemonMessage::threat(json::Value payload) {
    DaemonMessage m{Type::Threat};
    m.payload = std::move(payload);
    return m;
}
DaemonMessage DaemonMessage::status(json::Value payload) {
    DaemonMessage m{Type::Status};
    m.payload = std::move(payload);
    return m;
}
DaemonMessage DaemonMessage::of_events(std::vector<SecurityEvent> events) {
    DaemonMessage m{Type::Events};
    m.events = std::move(events);
    return m;
}
DaemonMessage DaemonMessage::network_mode(hv::NetworkMode mode) {
    DaemonMessage m{Type::NetworkMode};
    m.mode = mode;
    return m;
}
DaemonMessage DaemonMessage::skill_scan(json::Value payload) {
    DaemonMessage m{Type::SkillScan};
    m.payload = std::move(payload);
    return m;
}

namespace {
constexpr std::array<std::string_view, 9> kMessageNames = {"subscribed", "event",        "threat",     "status", "events",
                                                           "network_mode", "skill_scan", "ok",         "error"};
}

void DaemonMessage::append_json(std::string& out) const {
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(kMessageNames[static_cast<size_t>(type)]);
    switch (type) {
        case Type::Event:
            w.key("payload");
            if (event) json::write(w, *event);
            else w.null();
            break;
        case Type::Threat:
        case Type::Status:
        case Type::SkillScan:
            w.key("payload");
            w.value(payload);
            break;
        case Type::Events:
            w.key("payload");
            json::write(w, events);
            break;
        case Type::NetworkMode:
            w.key("mode");
            w.string(network_mode_name(mode));
            break;
        case Type::Error:
            w.key("message");
            w.string(message);
            break;
        default: break;
    }
    w.end_object();
}

std::string DaemonMessage::to_json() const {
    std::string out;
    append_json(out);
    return out;
}

json::ReadResult<DaemonMessage> DaemonMessage::from_json(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object() || !v->contains("type") || !(*v)["type"].is_string())
        return std::unexpected(json::ReadError{"missing field `type`", 0, 0});
    std::string t = (*v)["type"].get<std::string>();
    DaemonMessage m;
    size_t idx = kMessageNames.size();
    for (size_t i = 0; i < kMessageNames.size(); ++i)
        if (kMessageNames[i] == t) idx = i;
    if (idx == kMessageNames.size()) {
        std::string all = "one of ";
        for (size_t i = 0; i < kMessageNames.size(); ++i) all += (i ? ", `" : "`") + std::string(kMessageNames[i]) + "`";
        return std::unexpected(json::ReadError{"unknown variant `" + t + "`, expected " + all, 0, 0});
    }
    m.type = static_cast<Type>(idx);
    auto member = [&](const char* k) -> json::Value { return v->contains(k) ? (*v)[k] : json::Value(); };
    switch (m.type) {
        case Type::Event: {
            auto e = SecurityEvent::from_json(json::dump(member("payload")));
            if (!e) return std::unexpected(e.error());
            m.event = std::move(*e);
            break;
        }
        case Type::Events: {
            auto es = json::from_json<std::vector<SecurityEvent>>(json::dump(member("payload")));
            if (!es) return std::unexpected(es.error());
            m.events = std::move(*es);
            break;
        }
        case Type::Threat:
        case Type::Status:
        case Type::SkillScan: m.payload = member("payload"); break;
        case Type::NetworkMode: {
            auto mode = json::from_json<hv::NetworkMode>(json::dump(member("mode")));
            if (!mode) return std::unexpected(mode.error());
            m.mode = *mode;
            break;
        }
        case Type::Error: {
            auto msg = member("message");
            if (msg.is_string()) m.message = msg.get<std::string>();
            break;
        }
        default: break;
    }
    return m;
}

}  // namespace hv
