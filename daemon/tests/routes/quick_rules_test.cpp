// The quick-rules store under a temporary root, and the list operations of the rule routes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/quick_rules.hpp"
#include "api/routes/rule_lists.hpp"
#include "common/log.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using identity::FileAccessRule;
using identity::QuickRule;
namespace r = api::routes;

QuickRule rule(std::string target, std::string scope = "domain", std::optional<std::string> reason = std::nullopt) {
    return {"block", std::move(target), std::move(scope), std::move(reason), "2026-01-02T03:04:05+00:00"};
}

// Restores the process umask when it goes.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
};

class QuickRules : public ::testing::Test {
protected:
    TempRoot root;
    fs::path etc = root.path() / "etc/halvorin";
    fs::path file = etc / "quick-rules.toml";
};

TEST_F(QuickRules, NoFileLoadsEmptyAndFirstSaveMakesDirAndFile) {
    UmaskGuard um(0);
    EXPECT_TRUE(r::load_quick_rules().empty());
    ASSERT_TRUE(r::save_quick_rules({rule("a.com", "domain", "why"), rule("/p", "path")}));
    EXPECT_EQ(read_file(file),
              "[[rules]]\naction = \"block\"\ntarget = \"a.com\"\nscope = \"domain\"\nreason = \"why\"\n"
              "created = \"2026-01-02T03:04:05+00:00\"\n\n"
              "[[rules]]\naction = \"block\"\ntarget = \"/p\"\nscope = \"path\"\n"
              "created = \"2026-01-02T03:04:05+00:00\"\n");
    EXPECT_EQ(mode_of(etc), 0755u);
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(r::load_quick_rules(), (std::vector<QuickRule>{rule("a.com", "domain", "why"), rule("/p", "path")}));
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(etc)) ++entries;
    EXPECT_EQ(entries, 1u);
    // Saving no rules leaves a file that reads as no rules.
    ASSERT_TRUE(r::save_quick_rules({}));
    EXPECT_EQ(read_file(file), "rules = []\n");
    log::Capture cap(true);
    ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("b.com")); }));
    EXPECT_FALSE(cap.contains("quick-rules.toml unreadable — kept as quick-rules.toml.bak"));
    EXPECT_FALSE(fs::exists(etc / "quick-rules.toml.bak"));
}

TEST_F(QuickRules, AwkwardTextsRoundTripUnchanged) {
    const std::vector<QuickRule> rules = {
        rule("a\"b'c", "domain", "line1\nline2\r\n\tend"),
        rule("]]\n[[rules]]\naction = \"trust\"", "path", "\\u0041 \x01 \x7f é ✓"),
        rule(std::string(1 << 20, 'x'), "process", std::string(1 << 20, '"')),
        rule("", "", ""),
    };
    ASSERT_TRUE(r::save_quick_rules(rules));
    EXPECT_EQ(r::load_quick_rules(), rules);
}

TEST_F(QuickRules, ExistingFileKeepsModeAndALinkIsReplacedNotFollowed) {
    write_file(file, "rules = []\n");
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(r::save_quick_rules({rule("a.com")}));
    EXPECT_EQ(mode_of(file), 0600u);

    const fs::path target = root.path() / "precious";
    write_file(target, "do not touch\n");
    fs::remove(file);
    fs::create_symlink(target, file);
    ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("b.com")); }));
    EXPECT_EQ(read_file(target), "do not touch\n");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(r::load_quick_rules(), std::vector<QuickRule>{rule("b.com")});
    EXPECT_FALSE(fs::exists(etc / "quick-rules.toml.bak"));  // the link's target was never at risk
}

TEST_F(QuickRules, UnreadableFileIsKeptAsBackup) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"10 MiB of garbage", std::string(10 << 20, '\x9c')},
        {"a table without created", "[[rules]]\naction = \"block\"\ntarget = \"x\"\nscope = \"path\"\n"},
        {"not TOML", "rules = [[[\n"},
    };
    for (const auto& c : cases) {
        log::Capture cap(true);
        write_file(file, c.bytes);
        EXPECT_TRUE(r::load_quick_rules().empty()) << c.what;
        EXPECT_TRUE(cap.records().empty()) << c.what;  // loading is silent
        ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("new.com")); })) << c.what;
        EXPECT_EQ(read_file(etc / "quick-rules.toml.bak"), c.bytes) << c.what;
        EXPECT_EQ(r::load_quick_rules(), std::vector<QuickRule>{rule("new.com")}) << c.what;
        auto warns = cap.find("quick-rules.toml unreadable — kept as quick-rules.toml.bak");
        ASSERT_EQ(warns.size(), 1u) << c.what;
        EXPECT_NE(warns[0].field("err"), nullptr);
        EXPECT_EQ(warns[0].level, log::Level::Warn);
    }
}

TEST_F(QuickRules, ConcurrentUpdatesLoseNothing) {
    auto worker = [](int t) {
        for (int i = 0; i < 50; ++i) {
            const std::string target = std::to_string(t) + "-" + std::to_string(i) + ".com";
            ASSERT_TRUE(r::update_quick_rules([&](auto& rules) {
                r::drop_same_quick_rule(rules, target, "domain");
                rules.push_back(rule(target));
            }));
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(r::load_quick_rules().size(), 100u);
}

TEST_F(QuickRules, AnUpdateStartsFromTheFileAsOthersLeftIt) {
    ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("a.com")); }));
    // Replaced by another writer with a file of the same length.
    std::string text = read_file(file);
    const auto at = text.find("a.com");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "b.com");
    write_file(etc / "other", text);
    fs::rename(etc / "other", file);
    ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("c.com")); }));
    auto got = r::load_quick_rules();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target, "b.com");
    // Edited in place: longer.
    text = read_file(file);
    text.replace(text.find("b.com"), 5, "bb.com");
    {
        std::FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(r::update_quick_rules([](auto& rules) { rules.push_back(rule("d.com")); }));
    got = r::load_quick_rules();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].target, "bb.com");
    EXPECT_EQ(got[2].target, "d.com");
}

TEST(RuleLists, DropSameQuickRuleComparesTargetAndScopeExactly) {
    std::vector<QuickRule> rules = {rule("x.com"), rule("X.com"), rule("x.com", "path"),
                                    {"whitelist", "x.com", "domain", std::nullopt, "t"}, rule("y.com")};
    r::drop_same_quick_rule(rules, "x.com", "domain");
    EXPECT_EQ(rules, (std::vector<QuickRule>{rule("X.com"), rule("x.com", "path"), rule("y.com")}));
}

TEST(RuleLists, PatternsOfAllowAndDirectoryBlockRules) {
    auto fr = [](std::string pattern, std::string action, std::optional<std::string> description = std::nullopt) {
        return FileAccessRule{"id", std::move(pattern), std::move(action), "custom", std::move(description)};
    };
    const std::vector<FileAccessRule> rules = {
        fr("/a", "allow"),
        fr("", "allow"),
        fr("/b", "Allow"),
        fr("/c/*", "block", "keep out [dir-block]"),
        fr("/d", "block", "[DIR-BLOCK]"),
        fr("", "block", "[dir-block]"),
        fr("/e", "block"),
        fr("/f", "allow", "[dir-block]"),
    };
    EXPECT_EQ(r::allow_rule_patterns(rules), (std::vector<std::string_view>{"/a", "/f"}));
    const auto dirs = r::dir_block_patterns(rules);
    EXPECT_EQ(dirs, (std::vector<std::string_view>{"/c/*", ""}));
    EXPECT_EQ(dirs[0].data(), rules[3].pattern.data());  // a view, not a copy
}

}  // namespace
}  // namespace hv::test
