// The folded audit entries of repeated findings and of denials beyond a full escalation list, on
// a clock the test moves.
#include "pipeline/audit_folds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hv::pipeline {
namespace {

using namespace std::chrono_literals;

class AuditFoldsTest : public ::testing::Test {
protected:
    audit::TextPayload payload(const std::string& target, int pid) {
        audit::TextPayload p;
        p.add("event", "config_tamper_blocked").add("target", target).add_int("pid", pid);
        return p;
    }
    void tamper(std::string session, std::string target, int pid = 1) {
        folds_.finding(session, "config_tamper", target, audit::AuditEntryType::SecurityEvent, payload(target, pid));
    }
    // The entries written since the last call, as compact JSON.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        for (auto& e : written_) out.push_back(std::string(audit::entry_type_name(e.first)) + " " + e.second.text());
        written_.clear();
        return out;
    }

    std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::now()};
    std::vector<std::pair<audit::AuditEntryType, audit::TextPayload>> written_;
    AuditFolds folds_{[this](audit::AuditEntryType t, audit::TextPayload p) { written_.emplace_back(t, std::move(p)); },
                      [this] { return now_; }};
};

TEST_F(AuditFoldsTest, RepeatsWithinAMinuteAreCountedIntoOneLaterEntry) {
    tamper("s", "/h/.bashrc", 1);
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(security_event {"event":"config_tamper_blocked","target":"/h/.bashrc","pid":1})"}));
    for (int i = 2; i <= 5; ++i) {
        now_ += 10s;
        tamper("s", "/h/.bashrc", i);
    }
    // Another session, another kind or another target is another key.
    tamper("t", "/h/.bashrc", 9);
    folds_.finding("s", "sudo", "/h/.bashrc", audit::AuditEntryType::SecurityEvent, payload("/h/.bashrc", 9));
    tamper("s", "/h/.zshrc", 9);
    EXPECT_EQ(taken().size(), 3u);
    folds_.sweep();
    EXPECT_TRUE(taken().empty()) << "the key's minute is not over";
    now_ += 21s;  // 61 s after the key's entry
    folds_.sweep();
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(security_event {"event":"config_tamper_blocked","target":"/h/.bashrc","pid":5,"count":4})"}));
    // The next repeat within the minute after that entry is counted again; the first after it
    // writes itself with what was counted.
    now_ += 30s;
    tamper("s", "/h/.bashrc", 6);
    now_ += 31s;
    tamper("s", "/h/.bashrc", 7);
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(security_event {"event":"config_tamper_blocked","target":"/h/.bashrc","pid":7,"count":2})"}));
    // A key left alone for a minute is forgotten; its next finding writes at once.
    now_ += 61s;
    folds_.sweep();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(folds_.keys(), 0u);
    tamper("s", "/h/.bashrc", 8);
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(AuditFoldsTest, TheCloseWritesEveryCountAndTheOldestKeyGivesWayWithItsCount) {
    for (size_t i = 0; i < AuditFolds::kMaxKeys; ++i) tamper("s", "/t/" + std::to_string(i) + ".bashrc");
    tamper("s", "/t/0.bashrc", 2);  // counted
    EXPECT_EQ(taken().size(), AuditFolds::kMaxKeys);
    tamper("s", "/t/new.bashrc");
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(security_event {"event":"config_tamper_blocked","target":"/t/0.bashrc","pid":2,"count":1})",
                           R"(security_event {"event":"config_tamper_blocked","target":"/t/new.bashrc","pid":1})"}));
    EXPECT_EQ(folds_.keys(), AuditFolds::kMaxKeys);
    tamper("s", "/t/new.bashrc", 3);
    tamper("s", "/t/new.bashrc", 4);
    folds_.beyond_cap("s", "10.0.0.1:443");
    folds_.sweep(true);
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(security_event {"event":"config_tamper_blocked","target":"/t/new.bashrc","pid":4,"count":2})",
                           R"(escalation_requested {"event":"escalations_beyond_cap","session_id":"s","count":1,"first_target":"10.0.0.1:443","last_target":"10.0.0.1:443"})"}));
    EXPECT_EQ(folds_.keys(), 0u);
    EXPECT_EQ(folds_.summaries(), 0u);
}

TEST_F(AuditFoldsTest, DenialsBeyondTheCapMakeOneSummaryPerSessionAndMinute) {
    for (int i = 0; i < 3003; ++i) {
        folds_.beyond_cap("s", "10.0.0." + std::to_string(i % 1001) + ":443");
        if (i == 1000) folds_.beyond_cap("other", "192.0.2.1:80");
        now_ += 10ms;
    }
    folds_.sweep();
    EXPECT_TRUE(taken().empty()) << "the minute is not over";
    now_ += 31s;
    folds_.sweep();
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(escalation_requested {"event":"escalations_beyond_cap","session_id":"s","count":3003,"first_target":"10.0.0.0:443","last_target":"10.0.0.1000:443"})"}));
    now_ += 10s;
    folds_.sweep();
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(escalation_requested {"event":"escalations_beyond_cap","session_id":"other","count":1,"first_target":"192.0.2.1:80","last_target":"192.0.2.1:80"})"}));
    // The next denial starts the next minute.
    folds_.beyond_cap("s", "x");
    folds_.sweep();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(folds_.summaries(), 1u);
}

}  // namespace
}  // namespace hv::pipeline
