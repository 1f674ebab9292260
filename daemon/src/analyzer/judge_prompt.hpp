#pragma once
// The judge's prompt: a persona with a security notice, the session's behavioural baseline, the
// provenance graph as text, and the reply format the judge parses. Pure text building. Every text
// observed on the endpoint (names, paths, hosts, ids, model output) goes through sanitize() and is
// written between double quotes, so none of it can end a line, close a fence or pass for a
// model control token.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "analyzer/provenance_graph.hpp"

namespace hv::analyzer {

struct SessionPolicy;

namespace graph {

// Graphs with more nodes are pruned to the blocked, network, credential, endpoint, chain and
// model nodes and their one-hop neighbours, at most this many ids.
inline constexpr size_t kPromptMaxNodes = 32;
inline constexpr size_t kUncapped = std::numeric_limits<size_t>::max();

// Control characters (U+0000-U+001F, U+007F-U+009F) become spaces, the eight model control tokens
// get single guillemets instead of angle brackets, '"' becomes '\'', and a text of more than `max`
// characters keeps its first `max` followed by "…". Invalid UTF-8 is repaired first.
std::string sanitize(std::string_view text, size_t max);

// The graph itself when it has at most 32 nodes, else the pruned subgraph.
ProvenanceGraph prompt_subgraph(const ProvenanceGraph& graph);

// The whole prompt; `policy` may be null (then the fixed coding-agent baseline).
std::string build_graph_rag_prompt(const ProvenanceGraph& graph, const SessionPolicy* policy);

}  // namespace graph

}  // namespace hv::analyzer
