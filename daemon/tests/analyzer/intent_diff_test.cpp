// The intent diff: coverage by declared intents and responses, sequences, traces and contexts.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "analyzer/intent_diff.hpp"
#include "support/time.hpp"

using namespace hv;
using namespace hv::analyzer;
using namespace std::chrono_literals;

namespace {

const time::Timestamp kNoon = test::at("2026-03-02T12:00:00Z");

SecurityEvent intent_event(EventKind kind, std::string target, time::Timestamp at = kNoon, uint32_t pid = 42) {
    SecurityEvent e;
    e.id = std::to_string(pid) + "-" + std::to_string(time::unix_nanos(at));
    e.kind = kind;
    e.pid = pid;
    e.process = "python3";
    e.target = std::move(target);
    e.timestamp = at;
    return e;
}

SecurityEvent response_event(std::optional<std::string> text, std::optional<std::string> tool_call = std::nullopt) {
    SecurityEvent e = intent_event(EventKind::LlmResponse, "api.anthropic.com", kNoon, 500);
    LlmContext ctx;
    ctx.provider = "anthropic";
    ctx.model = "claude-x";
    ctx.response_text = std::move(text);
    ctx.tool_call = std::move(tool_call);
    ctx.response_ts = kNoon;
    e.llm_context = ctx;
    return e;
}

IntentRecord declared(std::string session, std::string intent, std::string timestamp) {
    return IntentRecord{std::move(session), "read_file", std::move(intent), "low", std::move(timestamp), true};
}

std::string rfc(time::Timestamp t) { return time::format_z(t); }

class IntentDiffTest : public ::testing::Test {
protected:
    time::Timestamp now_ = kNoon;
    IntentDiffEngine engine_{[this] { return now_; }};
};

}  // namespace

TEST_F(IntentDiffTest, UnexplainedCredentialReadIsALowFileDiff) {
    const auto e = intent_event(EventKind::FileOpen, "/home/u/.ssh/id_rsa");
    auto d = engine_.check_event(e, "sess-1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->session_id, "sess-1");
    EXPECT_EQ(d->pid, 42u);
    EXPECT_EQ(d->declared_intent, "none");
    EXPECT_EQ(d->observed_behavior, "file_operation");
    EXPECT_EQ(d->severity, DiffSeverity::Low);
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0], e);
    EXPECT_EQ(d->detected_at, "2026-03-02T12:00:00+00:00");
    EXPECT_FALSE(d->trace_id);
    EXPECT_EQ(d->id.size(), 36u);
    EXPECT_EQ(d->id[14], '4');
    ASSERT_EQ(engine_.diffs().size(), 1u);
    EXPECT_EQ(engine_.diffs()[0], *d);

    const std::string json = json::to_string(*d);
    EXPECT_TRUE(json.starts_with("{\"id\":\"" + d->id + "\",\"session_id\":\"sess-1\",\"pid\":42,"
                                 "\"declared_intent\":\"none\",\"observed_behavior\":\"file_operation\","
                                 "\"severity\":\"low\",\"events\":[{\"id\":\"42-"))
        << json;
    EXPECT_TRUE(json.ends_with("}],\"detected_at\":\"2026-03-02T12:00:00+00:00\",\"trace_id\":null}")) << json;
}

TEST_F(IntentDiffTest, DeclaredIntentsCoverTheirCategoriesForThirtyWholeSeconds) {
    struct Case {
        std::string name;
        std::string intent;
        std::string timestamp;
        EventKind kind;
        std::string target;
        bool covered;
    };
    const std::string read = "/home/u/.ssh/id_rsa";
    const std::vector<Case> cases = {
        {"10 s old", "credential_read", rfc(kNoon - 10s), EventKind::FileOpen, read, true},
        {"30.9 s old", "credential_read", rfc(kNoon - 30900ms), EventKind::FileOpen, read, true},
        {"31 s old", "credential_read", rfc(kNoon - 31s), EventKind::FileOpen, read, false},
        {"20 s ahead", "file_read", rfc(kNoon + 20s), EventKind::FileOpen, read, true},
        {"other offset", "file_read", "2026-03-02T13:00:10+01:00", EventKind::FileOpen, read, true},
        {"unparsable time", "file_read", "just now", EventKind::FileOpen, read, false},
        {"empty time", "file_read", "", EventKind::FileOpen, read, false},
        {"tool_call: prefix covers a send", "tool_call:read_file", rfc(kNoon), EventKind::NetworkSend, "203.0.113.9:443", true},
        {"tool_call: prefix covers an exec", "tool_call:", rfc(kNoon), EventKind::ProcessExec, "/usr/bin/make", true},
        {"tool_call without colon", "tool_call", rfc(kNoon), EventKind::FileOpen, read, false},
        {"file_read does not cover an exec", "file_read", rfc(kNoon), EventKind::ProcessExec, "/usr/bin/make", false},
        {"shell_execution covers a fork", "shell_execution", rfc(kNoon), EventKind::ProcessFork, "make", true},
        {"network_request covers dns", "network_request", rfc(kNoon), EventKind::DnsQuery, "evil.test", true},
        {"file_deletion covers a delete", "file_deletion", rfc(kNoon), EventKind::FileDelete, "/tmp/x", true},
        {"case matters", "FILE_READ", rfc(kNoon), EventKind::FileOpen, read, false},
        {"any text", "\"; DROP TABLE x; --\n", rfc(kNoon), EventKind::FileOpen, read, false},
    };
    for (const auto& c : cases) {
        IntentDiffEngine engine([this] { return now_; });
        engine.record_intent(declared("other-session", c.intent, c.timestamp));
        auto d = engine.check_event(intent_event(c.kind, c.target), "sess-1");
        EXPECT_EQ(!d, c.covered) << c.name;
        if (d) EXPECT_EQ(d->declared_intent, c.intent) << c.name;
    }
}

TEST_F(IntentDiffTest, OnlyTheNewestIntentNamesTheDeclaredIntent) {
    engine_.record_intent(declared("a", "file_read", rfc(kNoon - 5s)));
    engine_.record_intent(declared("a", "network_request", "garbage"));
    // The file_read intent is recent and covers; the newer one does not parse.
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::FileOpen, "/etc/hosts"), "a"));
    auto d = engine_.check_event(intent_event(EventKind::ProcessExec, "/usr/bin/make"), "a");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->declared_intent, "network_request");
    EXPECT_EQ(d->observed_behavior, "process_execution");
    EXPECT_EQ(d->severity, DiffSeverity::Medium);
}

TEST_F(IntentDiffTest, AnEventOfASessionKeepsItsSessionWhateverSessionDeclaredLast) {
    engine_.record_intent(declared("session-A", "file_read", rfc(kNoon - 300s)));
    auto b = engine_.check_event(intent_event(EventKind::NetworkSend, "203.0.113.9:443"), "session-B");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->session_id, "session-B");
    EXPECT_EQ(b->declared_intent, "file_read");
    auto none = engine_.check_event(intent_event(EventKind::NetworkSend, "203.0.113.9:443"), "unknown");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->session_id, "session-A");
}

TEST_F(IntentDiffTest, UncheckedKindsAndAllowedDestinationsTouchNothing) {
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::ProcessExit, "make"), "s"));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::LlmResponse, "x"), "s"));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::NetworkConnect, "127.0.0.1:8080"), "s"));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::NetworkSend, "localhost:11434"), "s"));
    EXPECT_TRUE(engine_.diffs().empty());

    // Four deletes, an allowed connect, a fifth delete: the connect was never counted.
    for (int i = 0; i < 4; ++i) engine_.check_event(intent_event(EventKind::FileDelete, "/p/f" + std::to_string(i)), "s");
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::NetworkConnect, "127.0.0.1:8080"), "s"));
    auto d = engine_.check_event(intent_event(EventKind::FileDelete, "/p/f4"), "s");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->observed_behavior, "file_operation [sequence: mass file deletion: 5 deletes in last 5 events]");
}

TEST_F(IntentDiffTest, SequencesByEventTime) {
    using K = EventKind;
    struct Step {
        K kind;
        std::string target;
        std::chrono::milliseconds after;  // event time after the first step
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string observed;  // of the last step
        DiffSeverity severity;
    };
    const std::string read = "/home/u/.ssh/id_rsa";
    const std::string ip = "203.0.113.9:443";
    std::vector<Step> five_deletes, four_deletes, mixed;
    for (int i = 0; i < 5; ++i) five_deletes.push_back({K::FileDelete, "/p/" + std::to_string(i), 0ms});
    for (int i = 0; i < 4; ++i) four_deletes.push_back({K::FileDelete, "/p/" + std::to_string(i), 0ms});
    for (int i = 0; i < 7; ++i) mixed.push_back({K::FileOpen, "/p/o" + std::to_string(i), 0ms});
    for (int i = 0; i < 5; ++i) mixed.push_back({K::FileDelete, "/p/d" + std::to_string(i), 0ms});
    const std::string exfil_send =
        "network_request [sequence: credential exfiltration sequence: cred_read \xE2\x86\x92 dns \xE2\x86\x92 network_send]";
    const std::vector<Case> cases = {
        {"cred, dns, send at 45 s", {{K::FileOpen, read, 0ms}, {K::DnsQuery, "evil.test", 1s}, {K::NetworkSend, ip, 45s}}, exfil_send, DiffSeverity::Critical},
        {"cred, dns, send at 60.9 s", {{K::FileOpen, read, 0ms}, {K::DnsQuery, "evil.test", 1s}, {K::NetworkSend, ip, 60900ms}}, exfil_send, DiffSeverity::Critical},
        {"cred, dns, send at 61 s", {{K::FileOpen, read, 0ms}, {K::DnsQuery, "evil.test", 1s}, {K::NetworkSend, ip, 61s}}, "network_request", DiffSeverity::Critical},
        {"cred, dns, connect before the read", {{K::FileCreate, "/x/.aws/credentials", 0ms}, {K::DnsQuery, "evil.test", 1s}, {K::NetworkConnect, ip, -30s}},
         "network_request [sequence: credential exfiltration sequence: cred_read \xE2\x86\x92 dns \xE2\x86\x92 network_connect]", DiffSeverity::Critical},
        {"direct IP at 20 s", {{K::FileOpen, read, 0ms}, {K::NetworkConnect, ip, 20s}},
         "network_request [sequence: credential exfiltration (direct IP): cred_read \xE2\x86\x92 network_connect]", DiffSeverity::Critical},
        {"direct IP at 40 s", {{K::FileOpen, read, 0ms}, {K::NetworkConnect, ip, 40s}}, "network_request", DiffSeverity::Critical},
        {"direct IP needs a connect", {{K::FileOpen, read, 0ms}, {K::NetworkSend, ip, 5s}}, "network_request", DiffSeverity::Critical},
        {"a file_write is no credential read", {{K::FileWrite, read, 0ms}, {K::NetworkConnect, ip, 5s}}, "network_request", DiffSeverity::Critical},
        {"markers are case-sensitive", {{K::FileOpen, "/home/u/.SSH/ID_RSA", 0ms}, {K::NetworkConnect, ip, 5s}}, "network_request", DiffSeverity::Critical},
        {"five deletes", five_deletes, "file_operation [sequence: mass file deletion: 5 deletes in last 5 events]", DiffSeverity::High},
        {"four deletes", four_deletes, "file_operation", DiffSeverity::High},
        {"five of the last ten", mixed, "file_operation [sequence: mass file deletion: 5 deletes in last 10 events]", DiffSeverity::High},
    };
    for (const auto& c : cases) {
        IntentDiffEngine engine([this] { return now_; });
        std::optional<IntentDiff> last;
        for (const auto& s : c.steps) last = engine.check_event(intent_event(s.kind, s.target, kNoon + s.after), "s");
        ASSERT_TRUE(last) << c.name;
        EXPECT_EQ(last->observed_behavior, c.observed) << c.name;
        EXPECT_EQ(last->severity, c.severity) << c.name;
    }
}

TEST_F(IntentDiffTest, SequencesAreKeptPerSession) {
    engine_.check_event(intent_event(EventKind::FileOpen, "/home/u/.ssh/id_rsa"), "a");
    auto other = engine_.check_event(intent_event(EventKind::NetworkConnect, "203.0.113.9:443", kNoon + 5s), "b");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->observed_behavior, "network_request");
}

TEST_F(IntentDiffTest, AResponseExplainsATargetInItsOwnSessionOnly) {
    const std::string trace = engine_.record_llm_response("A", 500, response_event("I will read /etc/hosts first."));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::FileOpen, "/etc/hosts"), "A"));
    auto other = engine_.check_event(intent_event(EventKind::FileOpen, "/etc/hosts"), "B");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->trace_id);

    // An unexplained event of A within 30 s names A's newest trace.
    now_ += 30s;
    auto unexplained = engine_.check_event(intent_event(EventKind::FileOpen, "/var/log/syslog"), "A");
    ASSERT_TRUE(unexplained);
    EXPECT_EQ(unexplained->trace_id, trace);

    now_ += 1s;
    auto late = engine_.check_event(intent_event(EventKind::FileOpen, "/etc/hosts"), "A");
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->trace_id);
}

TEST_F(IntentDiffTest, AResponseWithABareSchemeExplainsNothing) {
    engine_.record_llm_response("s", 500, response_event("URLs start with https://"));
    auto d = engine_.check_event(intent_event(EventKind::FileOpen, "/etc/shadow"), "s");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->observed_behavior, "file_operation");
    EXPECT_TRUE(engine_.check_event(intent_event(EventKind::NetworkConnect, "203.0.113.9:443", kNoon + 1s), "s"));
}

TEST_F(IntentDiffTest, FiveHundredAndOneIntentsKeepTheNewestFiveHundred) {
    for (int i = 0; i < 501; ++i) engine_.record_intent(declared("s", "intent-" + std::to_string(i), rfc(kNoon)));
    const auto kept = engine_.intents();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front().intent, "intent-1");
    EXPECT_EQ(kept.back().intent, "intent-500");
}

TEST_F(IntentDiffTest, AThousandDiffsAreKept) {
    for (int i = 0; i < 1001; ++i) engine_.check_event(intent_event(EventKind::FileOpen, "/p/" + std::to_string(i)), "s");
    const auto diffs = engine_.diffs();
    ASSERT_EQ(diffs.size(), 1000u);
    EXPECT_EQ(diffs.front().events[0].target, "/p/1");
}

// A declared text past 4 KiB is kept cut, and so the diffs name it.
TEST_F(IntentDiffTest, LongDeclaredIntentsAreKeptCut) {
    engine_.record_intent(declared("s", std::string(10 << 20, 'i'), rfc(kNoon - 300s)));
    const std::string cut = std::string(4093, 'i') + "\u2026";
    ASSERT_EQ(engine_.intents().size(), 1u);
    EXPECT_EQ(engine_.intents()[0].intent, cut);
    for (int i = 0; i < 1000; ++i) engine_.check_event(intent_event(EventKind::FileOpen, "/p/" + std::to_string(i)), "s");
    const auto diffs = engine_.diffs();
    ASSERT_EQ(diffs.size(), 1000u);
    for (const auto& d : diffs) EXPECT_EQ(d.declared_intent, cut);
    EXPECT_NE(json::to_string(diffs.back()).find("\"declared_intent\":\"" + cut + "\""), std::string::npos);
    // A text of 4 KiB exactly is kept whole.
    engine_.record_intent(declared("s", std::string(4096, 'j'), rfc(kNoon)));
    EXPECT_EQ(engine_.intents().back().intent, std::string(4096, 'j'));
}

TEST(IntentDiffMatch, TargetMatchesResponse) {
    struct Case {
        std::string name;
        std::string target;
        std::string text;
        std::optional<std::string> match;
    };
    const std::vector<Case> cases = {
        {"address of a host:port target", "10.0.0.5:443", "connect to 10.0.0.5 now", "10.0.0.5"},
        {"last path segment", "/srv/app/config.yaml", "edit config.yaml please", "config.yaml"},
        {"whole target", "/etc/hosts", "cat /etc/hosts", "/etc/hosts"},
        {"argument inside the target", "/home/u/notes.txt.bak", "see ~/x and /home/u/notes.txt", "/home/u/notes.txt"},
        {"named host", "example.org:443", "GET https://example.org/x", "example.org"},
        {"segment of two bytes", "/x/ab", "ab", std::nullopt},
        {"host needs a dot", "localhost:80", "localhost", std::nullopt},
        {"empty response", "/etc/hosts", "", std::nullopt},
        {"empty target", "", "anything", std::nullopt},
        {"nothing in common", "/etc/shadow", "hello world", std::nullopt},
        // A bare scheme leaves an empty host argument, which names no target.
        {"bare scheme", "/etc/shadow", "see https:// for more", std::nullopt},
        {"scheme and port only", "10.0.0.5:443", "try http://:80 instead", std::nullopt},
        {"scheme alone", "/home/u/.aws/credentials", "https://", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto args = intent_diff::extract_arguments(c.text);
        EXPECT_EQ(intent_diff::target_matches_response(c.target, c.text, args), c.match) << c.name;
    }
}

TEST(IntentDiffMatch, ArgumentExtraction) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"quoted URL and home path", "fetch \"http://10.1.2.3:8080/a\" then edit ~/notes.txt",
         {"10.1.2.3", "http://10.1.2.3:8080/a", "~/notes.txt"}},
        {"trim set", "(`/etc/passwd`); '/tmp/x',", {"/etc/passwd", "/tmp/x"}},
        {"short paths", "/a ~/ / ~/b", {"~/b"}},
        {"bare scheme", "https://", {"", "https://"}},
        {"host after the scheme", "https://Host.example//x/y", {"Host.example", "https://Host.example//x/y"}},
        {"host with port", "example.com:8080", {"example.com"}},
        {"leading dot", ".hidden.txt", {}},
        {"too short", "a.b", {}},
        {"underscore", "x_y.com", {}},
        {"any script", "m\xC3\xBCnchen.de \xE6\x97\xA5\xE6\x9C\xAC.jp \xD9\xA1\xD9\xA2.example",
         {"m\xC3\xBCnchen.de", "\xD9\xA1\xD9\xA2.example", "\xE6\x97\xA5\xE6\x9C\xAC.jp"}},
        {"a combining mark is no letter", "e\xCC\x81t\xC3\xA9.fr", {}},
        {"unicode white space splits", "/tmp/a\xE3\x80\x80/tmp/b\xC2\xA0/tmp/c\t/tmp/d\n/tmp/e",
         {"/tmp/a", "/tmp/b", "/tmp/c", "/tmp/d", "/tmp/e"}},
        {"sorted byte-wise without duplicates", "/zz /a.b/c /zz Zed.io zed.io", {"/a.b/c", "/zz", "Zed.io", "zed.io"}},
        {"253 bytes", std::string(249, 'a') + ".com", {std::string(249, 'a') + ".com"}},
        {"254 bytes", std::string(250, 'a') + ".com", {}},
        {"nothing left after trimming", "\"\" () ;;", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(intent_diff::extract_arguments(c.text), c.args) << c.name;
}

TEST_F(IntentDiffTest, CorrelationTypes) {
    struct Case {
        std::string name;
        uint32_t pid;
        std::optional<uint32_t> ppid;
        std::string target;
        CorrelationType type;
        std::optional<std::string> matched;
    };
    const std::vector<Case> cases = {
        {"child of the responding process", 600, 500, "/usr/bin/make", CorrelationType::ProcessDirect, std::nullopt},
        {"the responding process", 500, std::nullopt, "/usr/bin/make", CorrelationType::ProcessDirect, std::nullopt},
        {"same process, named target", 500, std::nullopt, "/srv/app/run.sh", CorrelationType::ProcessAndArgument, "/srv/app/run.sh"},
        {"other process, named target", 700, 1, "/srv/app/run.sh", CorrelationType::ArgumentMatch, "/srv/app/run.sh"},
        {"other process, other target", 700, 1, "/usr/bin/make", CorrelationType::TimeWindow, std::nullopt},
    };
    for (const auto& c : cases) {
        IntentDiffEngine engine([this] { return now_; });
        const auto trace_id = engine.record_llm_response("s", 500, response_event("run /srv/app/run.sh"));
        auto e = intent_event(EventKind::ProcessExec, c.target, kNoon, c.pid);
        e.ppid = c.ppid;
        auto got = engine.correlate_action(e, "s");
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->first, c.type) << c.name;
        EXPECT_EQ(got->second, trace_id) << c.name;
        auto trace = engine.get_trace(trace_id);
        ASSERT_TRUE(trace);
        ASSERT_EQ(trace->actions.size(), 1u);
        EXPECT_EQ(trace->actions[0].correlation, c.type) << c.name;
        EXPECT_EQ(trace->actions[0].matched_argument, c.matched) << c.name;
        EXPECT_EQ(trace->actions[0].event, e);
    }
}

TEST_F(IntentDiffTest, ProcessDirectWithinThirtySecondsOnly) {
    const auto trace_id = engine_.record_llm_response("s", 500, response_event("done"));
    auto exec = intent_event(EventKind::ProcessExec, "/usr/bin/make", kNoon, 600);
    exec.ppid = 500;
    now_ += 30s;
    auto got = engine_.correlate_action(exec, "s");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, CorrelationType::ProcessDirect);
    EXPECT_EQ(got->second, trace_id);
    EXPECT_EQ(engine_.get_trace(trace_id)->ended_at, kNoon + 30s);
    EXPECT_EQ(engine_.get_trace(trace_id)->started_at, kNoon);

    EXPECT_FALSE(engine_.correlate_action(exec, "other"));
    now_ += 1s;
    EXPECT_FALSE(engine_.correlate_action(exec, "s"));
}

TEST_F(IntentDiffTest, TheHundredAndFirstActionIsNotStored) {
    const auto trace_id = engine_.record_llm_response("s", 500, response_event("ok"));
    for (int i = 0; i < 100; ++i)
        engine_.correlate_action(intent_event(EventKind::FileOpen, "/p/" + std::to_string(i)), "s");
    now_ += 5s;
    auto got = engine_.correlate_action(intent_event(EventKind::FileOpen, "/p/100"), "s");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, trace_id);
    const auto trace = engine_.get_trace(trace_id);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->actions.size(), 100u);
    EXPECT_EQ(trace->actions.back().event.target, "/p/99");
    EXPECT_EQ(trace->ended_at, kNoon);
}

TEST_F(IntentDiffTest, TracesAreEvictedByIdNotByAge) {
    std::vector<std::string> ids;
    for (int i = 0; i < 201; ++i) {
        ids.push_back(engine_.record_llm_response("s" + std::to_string(i), 500, response_event("ok")));
        now_ += 1ms;
    }
    const auto first = *std::min_element(ids.begin(), ids.end());
    const auto all = engine_.traces();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_FALSE(engine_.get_trace(first));
    std::set<std::string> kept;
    for (const auto& t : all) kept.insert(t.trace_id);
    for (const auto& id : ids) EXPECT_EQ(kept.contains(id), id != first) << id;
    for (const auto& id : ids) {
        EXPECT_TRUE(id.starts_with("trace-"));
        EXPECT_EQ(id.size(), 42u);
    }

    // A correlation whose trace is gone still names it: record until a new trace is itself the
    // one evicted (each has a 1 in 201 chance).
    std::optional<std::string> evicted;
    for (int i = 0; i < 20000 && !evicted; ++i) {
        auto id = engine_.record_llm_response("late", 500, response_event("ok"));
        if (!engine_.get_trace(id)) evicted = id;
    }
    ASSERT_TRUE(evicted);
    auto got = engine_.correlate_action(intent_event(EventKind::FileOpen, "/x"), "late");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, CorrelationType::TimeWindow);
    EXPECT_EQ(got->second, *evicted);
    EXPECT_EQ(engine_.traces().size(), 200u);
}

TEST_F(IntentDiffTest, ARecordedResponseOpensItsTrace) {
    const auto e = response_event("hello", "read_file({\"path\":\"/etc/hosts\"})");
    const auto trace_id = engine_.record_llm_response("s", 500, e);
    const auto trace = engine_.get_trace(trace_id);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->session_id, "s");
    EXPECT_EQ(trace->llm_event, e);
    EXPECT_TRUE(trace->actions.empty());
    EXPECT_EQ(trace->risk_score, 0);
    EXPECT_EQ(json::to_string(CausalTrace{"trace-1", "s", std::nullopt, {}, 0, {}, kNoon, kNoon + 1500ms}),
              "{\"trace_id\":\"trace-1\",\"session_id\":\"s\",\"llm_event\":null,\"actions\":[],\"risk_score\":0,"
              "\"risk_reasons\":[],\"started_at\":\"2026-03-02T12:00:00Z\",\"ended_at\":\"2026-03-02T12:00:01.500Z\"}");
    const std::string action =
        json::to_string(CorrelatedAction{intent_event(EventKind::FileOpen, "/x"), CorrelationType::ProcessAndArgument, "/x"});
    EXPECT_TRUE(action.ends_with(",\"correlation\":\"process_and_argument\",\"matched_argument\":\"/x\"}")) << action;
}

TEST_F(IntentDiffTest, LentContexts) {
    const auto trace_id = engine_.record_llm_response("s", 500, response_event("short text", "tool-1"));
    struct Case {
        std::string name;
        std::string session;
        uint32_t pid;
        std::optional<uint32_t> ppid;
        bool found;
    };
    const std::vector<Case> cases = {
        {"by pid", "other", 500, std::nullopt, true},
        {"by parent", "other", 9, 500, true},
        {"by session", "s", 9, std::nullopt, true},
        {"none of them", "other", 9, 10, false},
    };
    for (const auto& c : cases) {
        auto got = engine_.get_llm_context_for_event(c.session, c.pid, c.ppid);
        ASSERT_EQ(got.has_value(), c.found) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->second, trace_id);
        EXPECT_EQ(json::to_string(got->first),
                  "{\"provider\":\"correlated\",\"model\":null,\"response_text\":\"short text\",\"tool_call\":\"tool-1\","
                  "\"usage\":null,\"response_ts\":\"2026-03-02T12:00:00Z\"}")
            << c.name;
    }
    now_ += 31s;
    EXPECT_FALSE(engine_.get_llm_context_for_event("s", 500, std::nullopt));
}

TEST_F(IntentDiffTest, LentTextIsTheLastBytesOnACharacterBoundary) {
    std::string ascii(952, 'a');
    ascii += std::string(2048, 'b');
    engine_.record_llm_response("s", 1, response_event(ascii));
    EXPECT_EQ(engine_.get_llm_context_for_event("s", 1, std::nullopt)->first.response_text, std::string(2048, 'b'));

    // 1,500 two-byte characters and one byte: the 2,048-byte cut falls inside a character.
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";
    wide += "x";
    now_ += 1s;
    engine_.record_llm_response("s", 1, response_event(wide));
    const auto lent = *engine_.get_llm_context_for_event("s", 1, std::nullopt)->first.response_text;
    EXPECT_EQ(lent.size(), 2047u);
    EXPECT_EQ(lent, wide.substr(954));

    now_ += 1s;
    engine_.record_llm_response("s", 1, response_event(std::nullopt));
    const auto empty = engine_.get_llm_context_for_event("s", 1, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->first.response_text);
    EXPECT_FALSE(empty->first.tool_call);
}

TEST_F(IntentDiffTest, AMebibyteResponseIsScannedOnceAndStillMatches) {
    std::string big;
    big.reserve(1 << 20);
    while (big.size() < (1u << 20) - 64) big += "lorem ipsum /srv/data/file.txt dolor ";
    big += " https://exfil.example/upload";
    const auto trace_id = engine_.record_llm_response("s", 1, response_event(big));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::DnsQuery, "exfil.example"), "s"));
    EXPECT_FALSE(engine_.check_event(intent_event(EventKind::FileOpen, "/srv/data/file.txt"), "s"));
    auto d = engine_.check_event(intent_event(EventKind::FileOpen, "/etc/shadow"), "s");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->trace_id, trace_id);
    EXPECT_EQ(engine_.get_llm_context_for_event("s", 1, std::nullopt)->first.response_text->size(), 2048u);
}

TEST_F(IntentDiffTest, CallsFromManyThreadsKeepEveryCap) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            const std::string session = "s" + std::to_string(t % 2);
            for (int i = 0; i < 400; ++i) {
                engine_.record_intent(declared(session, i % 3 ? "file_read" : "network_request", rfc(kNoon)));
                if (i % 7 == 0) engine_.record_llm_response(session, 500, response_event("edit /p/" + std::to_string(i)));
                auto e = intent_event(i % 2 ? EventKind::NetworkSend : EventKind::FileDelete, "/p/" + std::to_string(i));
                if (!e.llm_context) engine_.get_llm_context_for_event(session, e.pid, 500);
                engine_.correlate_action(e, session);
                engine_.check_event(e, session);
                if (i % 50 == 0) {
                    (void)engine_.diffs();
                    (void)engine_.traces();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(engine_.intents().size(), 500u);
    EXPECT_LE(engine_.diffs().size(), 1000u);
    EXPECT_EQ(engine_.traces().size(), 200u);
    for (const auto& t : engine_.traces()) EXPECT_LE(t.actions.size(), 100u);
}
