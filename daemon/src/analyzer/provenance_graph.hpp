#pragma once
// The provenance graph: a throw-away graph of one session's recent events, linked to each other
// (same pid, parent and child), to the credentials and network endpoints they touch, and to an
// attack chain or a causal trace. Built fresh for each judgment, rendered once as the judge's
// prompt context and dropped; a plain value, no locking.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/event.hpp"
#include "common/time.hpp"

namespace hv::analyzer {

struct AttackChain;
struct CausalTrace;

namespace graph {

// "evt:" + event id
struct EventNode {
    std::string kind_label;  // "FileOpen", "NetworkConnect", ...
    std::string process;
    std::string target;
    time::Timestamp timestamp{};
    uint32_t pid = 0;
    bool allowed = true;
    bool operator==(const EventNode&) const = default;
};

// "ep:" + host
struct EndpointNode {
    std::string host;
    std::optional<uint16_t> port;
    bool known = false;  // the host holds one of the well-known service hosts
    bool operator==(const EndpointNode&) const = default;
};

// "chain:" + the first 16 bytes of the chain id
struct ChainNode {
    std::string pattern_name;
    std::string severity;  // "critical", "high", "medium", "low"
    std::optional<std::string> mitre_id;
    size_t step_count = 0;
    bool operator==(const ChainNode&) const = default;
};

// "llm:" + the first 16 bytes of the trace id
struct LlmNode {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> tool_call;
    std::optional<std::string> response;  // at most 200 bytes
    time::Timestamp timestamp{};
    bool operator==(const LlmNode&) const = default;
};

using GraphNode = std::variant<EventNode, EndpointNode, ChainNode, LlmNode>;

struct Caused {
    std::string correlation;  // "ProcessDirect", "ArgumentMatch", ...
    std::optional<std::string> detail;
    bool operator==(const Caused&) const = default;
};
struct NextInPid {
    uint64_t millis = 0;
    bool operator==(const NextInPid&) const = default;
};
struct ChildOf {
    bool operator==(const ChildOf&) const = default;
};
struct AccessesCredential {
    bool operator==(const AccessesCredential&) const = default;
};
struct ConnectsTo {
    bool operator==(const ConnectsTo&) const = default;
};
struct MatchesStep {
    uint8_t step = 0;
    bool operator==(const MatchesStep&) const = default;
};

using EdgeKind = std::variant<Caused, NextInPid, ChildOf, AccessesCredential, ConnectsTo, MatchesStep>;

// "CAUSED:ArgumentMatch(<first 40 bytes of the detail>)", "NEXT_IN_PID:1500ms", "CHILD_OF", ...
// The detail is raw here; the prompt fences it.
std::string edge_kind_display(const EdgeKind& kind);

// An edge endpoint is only an id: credential ids ("cred:<label>") never have a node, and chain
// edges name their events by a shortened id.
struct GraphEdge {
    std::string from;
    std::string to;
    EdgeKind kind;
    bool operator==(const GraphEdge&) const = default;
};

// The lower-cased (Unicode) path holds one of 21 credential markers.
bool is_credential_target(std::string_view path);
// "ssh_key", "aws_creds", "env_file", "system_auth", "kube_config", "docker_config" or
// "credential", by case-sensitive markers of the target as stored.
std::string_view credential_label(std::string_view target);

}  // namespace graph

class ProvenanceGraph {
public:
    using Node = std::pair<std::string, graph::GraphNode>;

    // The first min(size, limit) events in order: one node per event id (a repeated id replaces
    // the node), NEXT_IN_PID and CHILD_OF links, credential and endpoint edges.
    static ProvenanceGraph from_events(std::span<const SecurityEvent> events, size_t limit);

    // One chain node and one MATCHES_STEP edge per matched event.
    void add_attack_chain(const AttackChain& chain);
    // One language-model node, the action events not yet present, one CAUSED edge per action.
    // Nothing when the trace has no language-model event.
    void add_causal_trace(const CausalTrace& trace);
    // Stores the node under `id`; a node already there is replaced in place (keeping its position).
    void add_node(std::string id, graph::GraphNode node);
    void add_edge(graph::GraphEdge edge) { edges_.push_back(std::move(edge)); }

    const graph::GraphNode* find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // The node's position in nodes(), or npos.
    size_t index_of(std::string_view id) const;
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Nodes in insertion order, which keeps renders stable.
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<graph::GraphEdge>& edges() const { return edges_; }
    size_t node_count() const { return nodes_.size(); }

    // The "PROVENANCE SUBGRAPH:" section of the judge's prompt (judge_prompt.cpp), every
    // observed text fenced.
    std::string to_prompt_context() const;

private:
    void reserve(size_t nodes);
    void rehash(size_t slots);

    std::vector<Node> nodes_;
    // Open addressing over positions in nodes_ (0 is empty, else position + 1): no allocation per
    // node, and a copied graph's index stays valid.
    std::vector<uint32_t> slots_;
    std::vector<graph::GraphEdge> edges_;
};

}  // namespace hv::analyzer
