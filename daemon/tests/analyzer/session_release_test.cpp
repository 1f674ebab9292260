// What the analyzers keep per session, and its release when the session ends: the correlation
// window and fired patterns, the intent-diff behaviour sequence, the baseline's session ids (the
// count of sessions stays), and the cut of long targets in the correlation window.
#include <gtest/gtest.h>

#include <string>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/intent_diff.hpp"
#include "common/log.hpp"

using namespace hv;
using namespace hv::analyzer;

namespace {

const time::Timestamp kRelT0 = time::from_unix_seconds(1'700'000'000);

SecurityEvent rel_event(EventKind kind, std::string target, int n, std::string process = "builder") {
    SecurityEvent e;
    e.id = "r" + std::to_string(n);
    e.kind = kind;
    e.pid = 200;
    e.process = std::move(process);
    e.target = std::move(target);
    e.timestamp = kRelT0 + std::chrono::seconds(n);
    return e;
}

TEST(SessionRelease, CorrelationForgetsTheWindowAndFiredPatterns) {
    log::Capture quiet(true);
    CorrelationEngine engine;
    // A credential read whose marker lies beyond the first 4 KiB, then a connect: the chain is
    // found, and its window entry keeps only the first 4 KiB.
    const std::string deep = "/home/u/" + std::string(5000, 'd') + "/.ssh/id_rsa";
    EXPECT_TRUE(engine.evaluate("s1", rel_event(EventKind::FileOpen, deep, 1)).empty());
    auto chains = engine.evaluate("s1", rel_event(EventKind::NetworkConnect, "203.0.113.5:443", 2));
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].pattern_id, "credential_exfil");
    EXPECT_EQ(chains[0].matched_events[0].target, deep.substr(0, correlation::kMaxEntryTarget));
    (void)engine.evaluate("s2", rel_event(EventKind::FileOpen, "/tmp/a", 3));
    EXPECT_EQ(engine.session_count(), 2u);

    engine.release_session("s1");
    engine.release_session("unknown");
    EXPECT_EQ(engine.window_size("s1"), 0u);
    EXPECT_EQ(engine.window_size("s2"), 1u);
    EXPECT_EQ(engine.session_count(), 1u);
    // The recorded chain stays; a session of that id starts afresh.
    EXPECT_EQ(engine.chains_for_session("s1", 10).size(), 1u);
    EXPECT_TRUE(engine.evaluate("s1", rel_event(EventKind::FileOpen, deep, 4)).empty());
    EXPECT_EQ(engine.evaluate("s1", rel_event(EventKind::NetworkConnect, "203.0.113.5:443", 5)).size(), 1u);
}

TEST(SessionRelease, IntentSequenceGoesAndBaselineStillCountsTheSession) {
    IntentDiffEngine intent([] { return kRelT0; });
    (void)intent.check_event(rel_event(EventKind::FileOpen, "/home/u/a.txt", 1), "s1");
    (void)intent.check_event(rel_event(EventKind::FileOpen, "/home/u/b.txt", 2), "s2");
    EXPECT_EQ(intent.sequence_count(), 2u);
    intent.release_session("s1");
    intent.release_session("unknown");
    EXPECT_EQ(intent.sequence_count(), 1u);

    BaselineEngine baselines([] { return kRelT0; });
    for (int s = 0; s < 5; ++s)
        (void)baselines.process(rel_event(EventKind::FileOpen, "/home/u/p/f.rs", s, "agent"), "s" + std::to_string(s));
    for (int s = 0; s < 5; ++s) baselines.release_session("s" + std::to_string(s));
    baselines.release_session("s0");  // a second release changes nothing
    auto profile = baselines.get_profile("agent");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->session_count, 5u);
    EXPECT_TRUE(profile->is_mature);
    // Mature: an unseen watched program is reported.
    auto report = baselines.process(rel_event(EventKind::ProcessExec, "/usr/bin/python3", 9, "agent"), "s9");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->total_score, 40u);
    EXPECT_EQ(baselines.get_profile("agent")->session_count, 6u);
}

}  // namespace
