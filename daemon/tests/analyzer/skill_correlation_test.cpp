// The skill correlation store's reads and record formats.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "skill_correlation/skill_correlation.hpp"

using namespace hv;
using namespace hv::skill_correlation;

namespace {

CorrelatedThreat threat(std::string id) {
    CorrelatedThreat t;
    t.event_id = std::move(id);
    t.static_finding = {"r1", "curl pipe", "high", 0.5f, "/skills/a.md", std::nullopt};
    t.runtime_summary = "exec";
    t.confidence = 0.75f;
    t.category = "exec";
    t.timestamp = time::from_unix_seconds(0);
    t.pid = 3;
    t.process = "sh";
    return t;
}

}  // namespace

TEST(SkillCorrelation, EmptyStore) {
    SkillCorrelationEngine e;
    EXPECT_TRUE(e.recent_threats(50).empty());
    EXPECT_TRUE(e.recent_threats(0).empty());
    EXPECT_EQ(e.static_finding_count(), 0u);
    EXPECT_TRUE(e.indexed_categories().empty());
}

TEST(SkillCorrelation, ReadsNewestFirstAndCounts) {
    SkillCorrelationEngine::Findings f;
    f["exec"] = {threat("x").static_finding, threat("y").static_finding};
    f["net"] = {threat("z").static_finding};
    SkillCorrelationEngine e(std::move(f), {threat("a"), threat("b"), threat("c")});
    auto r = e.recent_threats(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].event_id, "c");
    EXPECT_EQ(r[1].event_id, "b");
    EXPECT_EQ(e.recent_threats(10).size(), 3u);
    EXPECT_TRUE(e.recent_threats(0).empty());
    EXPECT_EQ(e.static_finding_count(), 3u);
    auto cats = e.indexed_categories();
    std::sort(cats.begin(), cats.end());
    EXPECT_EQ(cats, (std::vector<std::string>{"exec", "net"}));
}

TEST(SkillCorrelation, ThreatJson) {
    EXPECT_EQ(json::to_string(threat("e1")),
              R"J({"event_id":"e1","static_finding":{"rule_id":"r1","pattern_name":"curl pipe","severity":"high",)J"
              R"J("confidence":0.5,"file":"/skills/a.md","matched_text":null},"runtime_summary":"exec","confidence":0.75,)J"
              R"J("category":"exec","timestamp":"1970-01-01T00:00:00Z","pid":3,"process":"sh"})J");
}
