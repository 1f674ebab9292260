#include "analyzer/provenance_graph.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "analyzer/attack_chain.hpp"
#include "analyzer/bounds.hpp"
#include "analyzer/intent_diff.hpp"
#include "common/utf8.hpp"

namespace hv::analyzer {

namespace {

constexpr size_t kShortIdBytes = 16;
constexpr size_t kLlmResponseBytes = 200;
constexpr size_t kDetailBytes = 40;

constexpr std::string_view kEventPrefix = "evt:";
constexpr std::string_view kEndpointPrefix = "ep:";
constexpr std::string_view kChainPrefix = "chain:";
constexpr std::string_view kLlmPrefix = "llm:";
constexpr std::string_view kCredentialPrefix = "cred:";
constexpr std::string_view kUnknownProvider = "unknown";

constexpr std::array<std::string_view, 21> kGraphCredentialMarkers = {
    ".ssh/",   ".aws/credentials", ".aws/config", "id_rsa", "id_ed25519",  "id_ecdsa", ".env",
    ".npmrc",  ".pypirc",          ".netrc",      "credentials", "keychain", "vault",   "passwd",
    "shadow",  "private_key",      "secret",      "token",  "api_key",     ".kube/config", ".docker/config",
};

// Plain substrings of the lower-cased host, not domain suffixes.
constexpr std::array<std::string_view, 9> kKnownEndpointHosts = {
    "api.anthropic.com", "api.openai.com", "api.github.com", "registry.npmjs.org",       "pypi.org",
    "crates.io",         "googleapis.com", "github.com",     "raw.githubusercontent.com",
};

// Lower-cases `text` and reports whether it holds one of `needles`; ASCII texts of ordinary length
// are lowered on the stack.
template <size_t N>
bool lowered_contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    char buf[512];
    std::string heap;
    std::string_view lower;
    if (text.size() <= sizeof buf && utf8::is_ascii(text)) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        lower = std::string_view(buf, text.size());
    } else {
        heap = utf8::to_lower(text);
        lower = heap;
    }
    for (auto n : needles)
        if (lower.find(n) != std::string_view::npos) return true;
    return false;
}

bool is_known_endpoint(std::string_view host) { return lowered_contains_any(host, kKnownEndpointHosts); }

// Decimal, an optional leading '+'; anything else (empty, other characters, above 65535) is none.
std::optional<uint16_t> parse_endpoint_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

graph::EventNode event_node_of(const SecurityEvent& e) {
    return graph::EventNode{std::string(event_kind_display(e.kind)), e.process, e.target, e.timestamp, e.pid,
                            e.allowed};
}

std::string short_id(std::string_view prefix, std::string_view id) {
    std::string out(prefix);
    out += bounds::prefix(id, kShortIdBytes);
    return out;
}

}  // namespace

namespace graph {

std::string edge_kind_display(const EdgeKind& kind) {
    struct Display {
        std::string operator()(const Caused& c) const {
            std::string s = "CAUSED:" + c.correlation;
            if (c.detail) {
                s += '(';
                s += bounds::prefix(*c.detail, kDetailBytes);
                s += ')';
            }
            return s;
        }
        std::string operator()(const NextInPid& n) const { return "NEXT_IN_PID:" + std::to_string(n.millis) + "ms"; }
        std::string operator()(const ChildOf&) const { return "CHILD_OF"; }
        std::string operator()(const AccessesCredential&) const { return "ACCESSES_CREDENTIAL"; }
        std::string operator()(const ConnectsTo&) const { return "CONNECTS_TO"; }
        std::string operator()(const MatchesStep& m) const { return "MATCHES_STEP:" + std::to_string(m.step); }
    };
    return std::visit(Display{}, kind);
}

bool is_credential_target(std::string_view path) { return lowered_contains_any(path, kGraphCredentialMarkers); }

std::string_view credential_label(std::string_view target) {
    auto has = [target](std::string_view m) { return target.find(m) != std::string_view::npos; };
    if (has(".ssh/")) return "ssh_key";
    if (has(".aws/")) return "aws_creds";
    if (has(".env")) return "env_file";
    if (has("passwd") || has("shadow")) return "system_auth";
    if (has(".kube/")) return "kube_config";
    if (has(".docker/")) return "docker_config";
    return "credential";
}

}  // namespace graph

void ProvenanceGraph::add_node(std::string id, graph::GraphNode node) {
    if (const size_t at = index_of(id); at != npos) {
        nodes_[at].second = std::move(node);
        return;
    }
    if ((nodes_.size() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(id) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(nodes_.size() + 1);
    nodes_.emplace_back(std::move(id), std::move(node));
}

size_t ProvenanceGraph::index_of(std::string_view id) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(id) & mask; slots_[i] != 0; i = (i + 1) & mask) {
        const size_t at = slots_[i] - 1;
        if (nodes_[at].first == id) return at;
    }
    return npos;
}

const graph::GraphNode* ProvenanceGraph::find(std::string_view id) const {
    const size_t at = index_of(id);
    return at == npos ? nullptr : &nodes_[at].second;
}

void ProvenanceGraph::reserve(size_t nodes) {
    nodes_.reserve(nodes);
    size_t slots = 16;
    while (slots < nodes * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void ProvenanceGraph::rehash(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t at = 0; at < nodes_.size(); ++at) {
        size_t i = std::hash<std::string_view>{}(nodes_[at].first) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(at + 1);
    }
}

ProvenanceGraph ProvenanceGraph::from_events(std::span<const SecurityEvent> events, size_t limit) {
    ProvenanceGraph g;
    struct Last {
        std::string id;
        time::Timestamp at;
    };
    std::unordered_map<uint32_t, Last> last_of_pid;
    const size_t n = std::min(events.size(), limit);
    g.reserve(n);
    g.edges_.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        const SecurityEvent& e = events[i];
        std::string id = std::string(kEventPrefix) + e.id;
        g.add_node(id, event_node_of(e));

        auto& last = last_of_pid[e.pid];
        if (!last.id.empty()) {
            const int64_t ms = bounds::whole_units_between(e.timestamp, last.at, 1'000'000);
            g.edges_.push_back({last.id, id, graph::NextInPid{static_cast<uint64_t>(ms < 0 ? -ms : ms)}});
        }
        last.id = id;
        last.at = e.timestamp;

        if (e.ppid) {
            if (auto p = last_of_pid.find(*e.ppid); p != last_of_pid.end() && !p->second.id.empty())
                g.edges_.push_back({p->second.id, id, graph::ChildOf{}});
        }

        if (graph::is_credential_target(e.target))
            g.edges_.push_back(
                {id, std::string(kCredentialPrefix) + std::string(graph::credential_label(e.target)),
                 graph::AccessesCredential{}});

        if (e.kind == EventKind::NetworkConnect || e.kind == EventKind::NetworkSend || e.kind == EventKind::DnsQuery) {
            const size_t colon = e.target.find(':');
            const std::string_view host = std::string_view(e.target).substr(0, colon);
            if (!host.empty()) {
                std::string ep = std::string(kEndpointPrefix) + std::string(host);
                if (!g.contains(ep)) {
                    std::optional<uint16_t> port;
                    if (colon != std::string::npos) {
                        std::string_view rest = std::string_view(e.target).substr(colon + 1);
                        port = parse_endpoint_port(rest.substr(0, rest.find(':')));
                    }
                    g.add_node(ep, graph::EndpointNode{std::string(host), port, is_known_endpoint(host)});
                }
                g.edges_.push_back({std::move(id), std::move(ep), graph::ConnectsTo{}});
            }
        }
    }
    return g;
}

void ProvenanceGraph::add_attack_chain(const AttackChain& chain) {
    std::string id = short_id(kChainPrefix, chain.id);
    add_node(id, graph::ChainNode{chain.pattern_name, std::string(correlation::severity_name(chain.severity)),
                                  chain.mitre_id, chain.matched_events.size()});
    for (const auto& m : chain.matched_events)
        edges_.push_back({short_id(kEventPrefix, m.event_id), id, graph::MatchesStep{m.step_order}});
}

void ProvenanceGraph::add_causal_trace(const CausalTrace& trace) {
    if (!trace.llm_event) return;
    const SecurityEvent& llm = *trace.llm_event;
    graph::LlmNode node;
    node.timestamp = llm.timestamp;
    if (llm.llm_context) {
        const LlmContext& c = *llm.llm_context;
        node.provider = c.provider;
        node.model = c.model;
        node.tool_call = c.tool_call;
        if (c.response_text) node.response = std::string(bounds::prefix(*c.response_text, kLlmResponseBytes));
    } else {
        node.provider = kUnknownProvider;
    }
    std::string id = short_id(kLlmPrefix, trace.trace_id);
    add_node(id, std::move(node));

    for (const auto& action : trace.actions) {
        std::string evt = std::string(kEventPrefix) + action.event.id;
        if (!contains(evt)) add_node(evt, event_node_of(action.event));
        edges_.push_back(
            {id, std::move(evt), graph::Caused{std::string(correlation_display(action.correlation)), action.matched_argument}});
    }
}

}  // namespace hv::analyzer
