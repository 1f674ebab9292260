// The provenance graph: nodes, edges and their order, credentials, endpoints, chains and traces.
#include <gtest/gtest.h>

#include <chrono>

#include "analyzer/attack_chain.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/provenance_graph.hpp"
#include "support/time.hpp"

using namespace hv;
using namespace hv::analyzer;
using namespace std::chrono_literals;

namespace {

const time::Timestamp kGraphT0 = test::at("2026-03-02T10:00:00Z");

SecurityEvent graph_event(std::string id, EventKind kind, uint32_t pid, std::string target,
                          time::Timestamp at = kGraphT0, std::optional<uint32_t> ppid = std::nullopt) {
    SecurityEvent e;
    e.id = std::move(id);
    e.kind = kind;
    e.pid = pid;
    e.ppid = ppid;
    e.process = "python3";
    e.target = std::move(target);
    e.timestamp = at;
    return e;
}

std::vector<std::string> node_ids(const ProvenanceGraph& g) {
    std::vector<std::string> out;
    for (const auto& [id, n] : g.nodes()) out.push_back(id);
    return out;
}

std::vector<std::string> edge_lines(const ProvenanceGraph& g) {
    std::vector<std::string> out;
    for (const auto& e : g.edges()) out.push_back(e.from + " " + graph::edge_kind_display(e.kind) + " " + e.to);
    return out;
}

}  // namespace

TEST(ProvenanceGraph, EmptyInputOrZeroLimit) {
    EXPECT_EQ(ProvenanceGraph::from_events({}, 60).node_count(), 0u);
    const std::vector<SecurityEvent> one = {graph_event("1-1", EventKind::FileOpen, 1, "/x")};
    const auto g = ProvenanceGraph::from_events(one, 0);
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_TRUE(g.edges().empty());
}

TEST(ProvenanceGraph, EdgesInEventOrder) {
    using K = EventKind;
    const std::vector<SecurityEvent> events = {
        graph_event("a", K::ProcessExec, 10, "/bin/sh", kGraphT0),
        graph_event("b", K::FileOpen, 20, "/repo/x", kGraphT0 + 1s, 10),
        graph_event("c", K::FileOpen, 20, "/repo/y", kGraphT0 + 2500ms),
        graph_event("c", K::FileOpen, 20, "/repo/y", kGraphT0 + 2500ms),
        graph_event("d", K::FileOpen, 20, "/repo/z", kGraphT0 + 1999999us),
        // Every kind of edge of one event, in their fixed order.
        graph_event("e", K::NetworkConnect, 20, "token.evil.test:443", kGraphT0 + 3s, 10),
        // Its parent's events come later: no CHILD_OF.
        graph_event("f", K::FileOpen, 30, "/repo/w", kGraphT0 + 4s, 40),
        graph_event("g", K::FileOpen, 40, "/repo/v", kGraphT0 + 5s),
    };
    const auto g = ProvenanceGraph::from_events(events, 60);
    EXPECT_EQ(node_ids(g), (std::vector<std::string>{"evt:a", "evt:b", "evt:c", "evt:d", "evt:e", "ep:token.evil.test",
                                                     "evt:f", "evt:g"}));
    EXPECT_EQ(edge_lines(g), (std::vector<std::string>{
                                 "evt:a CHILD_OF evt:b",
                                 "evt:b NEXT_IN_PID:1500ms evt:c",
                                 "evt:c NEXT_IN_PID:0ms evt:c",
                                 "evt:c NEXT_IN_PID:500ms evt:d",
                                 "evt:d NEXT_IN_PID:1000ms evt:e",
                                 "evt:a CHILD_OF evt:e",
                                 "evt:e ACCESSES_CREDENTIAL cred:credential",
                                 "evt:e CONNECTS_TO ep:token.evil.test",
                             }));
    const auto* node = std::get_if<graph::EventNode>(g.find("evt:e"));
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, (graph::EventNode{"NetworkConnect", "python3", "token.evil.test:443", kGraphT0 + 3s, 20, true}));
}

TEST(ProvenanceGraph, OutOfOrderTimesGiveAPositiveSpan) {
    const std::vector<SecurityEvent> events = {
        graph_event("late", EventKind::FileOpen, 7, "/a", kGraphT0 + 1500ms),
        graph_event("early", EventKind::FileOpen, 7, "/b", kGraphT0),
    };
    EXPECT_EQ(edge_lines(ProvenanceGraph::from_events(events, 60)),
              (std::vector<std::string>{"evt:late NEXT_IN_PID:1500ms evt:early"}));
    // Times centuries apart do not overflow.
    const std::vector<SecurityEvent> far = {
        graph_event("x", EventKind::FileOpen, 7, "/a", test::at("1700-01-01T00:00:00Z")),
        graph_event("y", EventKind::FileOpen, 7, "/b", test::at("2250-01-01T00:00:00Z")),
    };
    EXPECT_EQ(edge_lines(ProvenanceGraph::from_events(far, 60)),
              (std::vector<std::string>{"evt:x NEXT_IN_PID:17356291200000ms evt:y"}));
}

TEST(ProvenanceGraph, LimitTakesTheFirstEvents) {
    std::vector<SecurityEvent> events;
    for (int i = 0; i < 10; ++i) events.push_back(graph_event(std::to_string(i), EventKind::FileOpen, 1, "/x"));
    const auto g = ProvenanceGraph::from_events(events, 3);
    EXPECT_EQ(node_ids(g), (std::vector<std::string>{"evt:0", "evt:1", "evt:2"}));
}

TEST(ProvenanceGraph, CredentialTargetsAndLabels) {
    struct Case {
        std::string target;
        bool credential;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"/home/u/.ssh/id_rsa", true, "ssh_key"},
        {"/home/u/.SSH/ID_RSA", true, "credential"},
        {"/etc/shadow", true, "system_auth"},
        {"/repo/.env.local", true, "env_file"},
        {"/repo/.envrc", true, "env_file"},
        {"/x/.aws/credentials", true, "aws_creds"},
        {"/home/u/.kube/config", true, "kube_config"},
        {"/home/u/.docker/config.json", true, "docker_config"},
        {"/srv/API_KEY.txt", true, "credential"},
        // KELVIN SIGN lower-cases to 'k' only with full Unicode case mapping.
        {"/Users/u/Library/\xE2\x84\xAA" "eychains/login", true, "credential"},
        {"/repo/src/main.rs", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graph::is_credential_target(c.target), c.credential) << c.target;
        const std::vector<SecurityEvent> events = {graph_event("1", EventKind::FileOpen, 1, c.target)};
        const auto lines = edge_lines(ProvenanceGraph::from_events(events, 60));
        if (c.credential)
            EXPECT_EQ(lines, (std::vector<std::string>{"evt:1 ACCESSES_CREDENTIAL cred:" + c.label})) << c.target;
        else
            EXPECT_TRUE(lines.empty()) << c.target;
    }
}

TEST(ProvenanceGraph, Endpoints) {
    using K = EventKind;
    struct Case {
        K kind;
        std::string target;
        std::optional<graph::EndpointNode> node;  // under "ep:" + host
    };
    const std::vector<Case> cases = {
        {K::NetworkConnect, "10.0.0.5:443", graph::EndpointNode{"10.0.0.5", 443, false}},
        {K::DnsQuery, "api.github.com", graph::EndpointNode{"api.github.com", std::nullopt, true}},
        {K::NetworkSend, "API.OpenAI.com:443", graph::EndpointNode{"API.OpenAI.com", 443, true}},
        {K::NetworkSend, "files.pythonhosted.pypi.org.evil:80", graph::EndpointNode{"files.pythonhosted.pypi.org.evil", 80, true}},
        {K::NetworkConnect, "h:99999", graph::EndpointNode{"h", std::nullopt, false}},
        {K::NetworkConnect, "h:abc", graph::EndpointNode{"h", std::nullopt, false}},
        {K::NetworkConnect, "h:+80", graph::EndpointNode{"h", 80, false}},
        {K::NetworkConnect, "h:+", graph::EndpointNode{"h", std::nullopt, false}},
        {K::NetworkConnect, "h:", graph::EndpointNode{"h", std::nullopt, false}},
        {K::NetworkConnect, "h:443:9", graph::EndpointNode{"h", 443, false}},
        {K::NetworkConnect, "h:-1", graph::EndpointNode{"h", std::nullopt, false}},
        {K::NetworkConnect, "fe80::1", graph::EndpointNode{"fe80", std::nullopt, false}},
        {K::NetworkConnect, ":443", std::nullopt},
        {K::NetworkRecv, "10.0.0.5:443", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::vector<SecurityEvent> events = {graph_event("1", c.kind, 1, c.target)};
        const auto g = ProvenanceGraph::from_events(events, 60);
        if (!c.node) {
            EXPECT_EQ(g.node_count(), 1u) << c.target;
            EXPECT_TRUE(g.edges().empty()) << c.target;
            continue;
        }
        const auto* ep = std::get_if<graph::EndpointNode>(g.find("ep:" + c.node->host));
        ASSERT_TRUE(ep) << c.target;
        EXPECT_EQ(*ep, *c.node) << c.target;
        EXPECT_EQ(edge_lines(g), (std::vector<std::string>{"evt:1 CONNECTS_TO ep:" + c.node->host})) << c.target;
    }
}

TEST(ProvenanceGraph, ASecondEventToAHostKeepsTheFirstPort) {
    const std::vector<SecurityEvent> events = {
        graph_event("1", EventKind::NetworkConnect, 1, "evil.test:443"),
        graph_event("2", EventKind::DnsQuery, 2, "evil.test"),
        graph_event("3", EventKind::NetworkSend, 3, "evil.test:8080"),
    };
    const auto g = ProvenanceGraph::from_events(events, 60);
    EXPECT_EQ(g.node_count(), 4u);
    EXPECT_EQ(*std::get_if<graph::EndpointNode>(g.find("ep:evil.test")), (graph::EndpointNode{"evil.test", 443, false}));
    EXPECT_EQ(edge_lines(g), (std::vector<std::string>{"evt:1 CONNECTS_TO ep:evil.test", "evt:2 CONNECTS_TO ep:evil.test",
                                                       "evt:3 CONNECTS_TO ep:evil.test"}));
}

TEST(ProvenanceGraph, AddNodeReplacesInPlace) {
    ProvenanceGraph g;
    g.add_node("a", graph::EndpointNode{"a", 1, false});
    g.add_node("b", graph::EndpointNode{"b", 2, false});
    g.add_node("a", graph::ChainNode{"x", "low", std::nullopt, 0});
    EXPECT_EQ(node_ids(g), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(std::holds_alternative<graph::ChainNode>(*g.find("a")));
    // A repeated event id in from_events replaces the node with the later event.
    const std::vector<SecurityEvent> events = {graph_event("1", EventKind::FileOpen, 1, "/first"),
                                               graph_event("1", EventKind::FileOpen, 1, "/second")};
    const auto h = ProvenanceGraph::from_events(events, 60);
    EXPECT_EQ(std::get_if<graph::EventNode>(h.find("evt:1"))->target, "/second");
}

TEST(ProvenanceGraph, AttackChain) {
    AttackChain chain;
    chain.id = "chain-cred_exfil-1767348000000000000";
    chain.pattern_name = "Credential exfiltration";
    chain.severity = correlation::Severity::Critical;
    chain.mitre_id = "T1552";
    // The third id's 16th byte falls inside a two-byte character.
    chain.matched_events = {{"12345-1767348000000000001", 1}, {"short", 2}, {"a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9z", 3}};
    const std::vector<SecurityEvent> events = {graph_event("12345-1767348000000000001", EventKind::FileOpen, 1, "/x")};
    auto g = ProvenanceGraph::from_events(events, 30);
    g.add_attack_chain(chain);
    EXPECT_EQ(*std::get_if<graph::ChainNode>(g.find("chain:chain-cred_exfil")),
              (graph::ChainNode{"Credential exfiltration", "critical", "T1552", 3}));
    EXPECT_EQ(edge_lines(g), (std::vector<std::string>{
                                 "evt:12345-1767348000 MATCHES_STEP:1 chain:chain-cred_exfil",
                                 "evt:short MATCHES_STEP:2 chain:chain-cred_exfil",
                                 "evt:a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 MATCHES_STEP:3 chain:chain-cred_exfil",
                             }));
}

TEST(ProvenanceGraph, CausalTrace) {
    CausalTrace trace;
    trace.trace_id = "trace-7d1e04b2-9c3f-4a8e-b1d2-0f3c2a9e5b7d";
    SecurityEvent llm = graph_event("llm-1", EventKind::LlmResponse, 500, "api.anthropic.com", kGraphT0);
    LlmContext ctx;
    ctx.provider = "anthropic";
    ctx.model = "claude-x";
    ctx.tool_call = "bash";
    // 199 bytes and a two-byte character: the 200-byte cut falls inside it.
    ctx.response_text = std::string(199, 'r') + "\xC3\xA9" + "tail";
    llm.llm_context = ctx;
    trace.llm_event = llm;
    const auto existing = graph_event("1", EventKind::FileOpen, 500, "/etc/hosts");
    auto changed = existing;
    changed.target = "/changed";
    trace.actions = {{changed, CorrelationType::ArgumentMatch, "/etc/hosts"},
                     {graph_event("2", EventKind::ProcessExec, 600, "/usr/bin/make", kGraphT0, 500),
                      CorrelationType::ProcessDirect, std::nullopt}};

    const std::vector<SecurityEvent> events = {existing};
    auto g = ProvenanceGraph::from_events(events, 40);
    g.add_causal_trace(trace);
    EXPECT_EQ(node_ids(g), (std::vector<std::string>{"evt:1", "llm:trace-7d1e04b2-9", "evt:2"}));
    EXPECT_EQ(std::get_if<graph::EventNode>(g.find("evt:1"))->target, "/etc/hosts");
    EXPECT_EQ(*std::get_if<graph::LlmNode>(g.find("llm:trace-7d1e04b2-9")),
              (graph::LlmNode{"anthropic", "claude-x", "bash", std::string(199, 'r'), kGraphT0}));
    EXPECT_EQ(edge_lines(g), (std::vector<std::string>{"llm:trace-7d1e04b2-9 CAUSED:ArgumentMatch(/etc/hosts) evt:1",
                                                       "llm:trace-7d1e04b2-9 CAUSED:ProcessDirect evt:2"}));

    // Without a context the provider is "unknown"; without a model event nothing changes.
    trace.llm_event->llm_context.reset();
    ProvenanceGraph bare;
    bare.add_causal_trace(trace);
    EXPECT_EQ(*std::get_if<graph::LlmNode>(bare.find("llm:trace-7d1e04b2-9")),
              (graph::LlmNode{"unknown", std::nullopt, std::nullopt, std::nullopt, kGraphT0}));
    trace.llm_event.reset();
    ProvenanceGraph none;
    none.add_causal_trace(trace);
    EXPECT_EQ(none.node_count(), 0u);
    EXPECT_TRUE(none.edges().empty());
}

TEST(ProvenanceGraph, EdgeKindDisplay) {
    EXPECT_EQ(graph::edge_kind_display(graph::Caused{"TimeWindow", std::nullopt}), "CAUSED:TimeWindow");
    // The detail keeps 40 bytes, cut back to a character boundary, without an ellipsis.
    EXPECT_EQ(graph::edge_kind_display(graph::Caused{"ArgumentMatch", std::string(39, 'd') + "\xC3\xA9"}),
              "CAUSED:ArgumentMatch(" + std::string(39, 'd') + ")");
    EXPECT_EQ(graph::edge_kind_display(graph::NextInPid{12}), "NEXT_IN_PID:12ms");
    EXPECT_EQ(graph::edge_kind_display(graph::ChildOf{}), "CHILD_OF");
    EXPECT_EQ(graph::edge_kind_display(graph::AccessesCredential{}), "ACCESSES_CREDENTIAL");
    EXPECT_EQ(graph::edge_kind_display(graph::ConnectsTo{}), "CONNECTS_TO");
    EXPECT_EQ(graph::edge_kind_display(graph::MatchesStep{255}), "MATCHES_STEP:255");
}
