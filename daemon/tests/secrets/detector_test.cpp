#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "proxy/patterns.hpp"
#include "secrets/detector.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;
using secrets::SecretKind;
namespace detector = secrets::detector;

namespace {

class Detector : public ::testing::Test {
protected:
    fs::path file(const std::string& name, std::string_view bytes) { return tmp_.write(name, bytes); }
    test::TempDir tmp_{"hv-detector"};
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST(SecretKind, Names) {
    EXPECT_EQ(secrets::debug_name(SecretKind::GitHubToken), "GitHubToken");
    EXPECT_EQ(secrets::json_name(SecretKind::GitHubToken), "git_hub_token");
    EXPECT_EQ(secrets::display_name(SecretKind::GenericSecret), "Secret/Token");
    EXPECT_EQ(secrets::display_name(SecretKind::GenericApiKey), "API Key");
    EXPECT_EQ(json::dump(json::to_value(SecretKind::OpenAiKey)), "\"open_ai_key\"");
}

TEST_F(Detector, LastLineWithoutLineFeed) {
    auto p = file("creds", "first line\r\nsecond\nkey AKIAIOSFODNN7EXAMPLE");
    auto f = detector::scan_file(p);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, SecretKind::AwsAccessKey);
    EXPECT_EQ(f[0].masked, "AKIA************MPLE");
    EXPECT_EQ(f[0].line_number, 3u);
    EXPECT_EQ(f[0].line, "key AKIA************MPLE");
    EXPECT_EQ(f[0].file_path, p.string());
}

TEST_F(Detector, EveryRowEveryMatchMasked) {
    const std::string anthropic = "sk-ant-api03-" + std::string(45, 'k');
    const std::string text = "a\r\npassword = \"correcthorse\"\r\n" + anthropic + "\n" +
                             "x AKIAIOSFODNN7EXAMPLE y AKIAABCDEFGHIJKLMNOP\n" + "secret='abcdefghijklmnopqrstuvwxyz'\n";
    auto f = detector::scan_file(file("many", text));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].kind, SecretKind::Password);
    EXPECT_EQ(f[0].masked, "pass" + std::string(17, '*') + "rse\"");
    EXPECT_EQ(f[0].line, "pass" + std::string(17, '*') + "rse\"");
    EXPECT_EQ(f[0].line_number, 2u);
    EXPECT_EQ(f[1].kind, SecretKind::AnthropicKey);  // the openai row does not match it
    EXPECT_EQ(f[1].line_number, 3u);
    EXPECT_EQ(f[2].masked, "AKIA************MPLE");
    EXPECT_EQ(f[3].masked, "AKIA************MNOP");
    EXPECT_EQ(f[2].line, "x AKIA************MPLE y AKIA************MNOP");
    EXPECT_EQ(f[4].kind, SecretKind::GenericSecret);
    EXPECT_EQ(f[4].line.find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(Detector, SizeCapAndUnreadableFiles) {
    log::Capture cap(true);
    log::set_filter("debug");
    const std::string tail = "\nAKIAIOSFODNN7EXAMPLE";
    std::string exact(detector::kMaxFileBytes - tail.size(), 'x');
    exact += tail;
    EXPECT_EQ(detector::scan_file(file("exact", exact)).size(), 1u);
    exact.push_back('\n');
    auto over = file("over", exact);
    EXPECT_TRUE(detector::scan_file(over).empty());
    auto skip = cap.find("Skipping secret scan: file exceeds 16 MiB cap");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(*skip[0].field("size"), "16777217");
    EXPECT_EQ(*skip[0].field("path"), over.string());
    log::init_from_env();

    EXPECT_TRUE(detector::scan_file(file("latin1", "AKIAIOSFODNN7EXAMPLE caf\xE9")).empty());
    EXPECT_TRUE(detector::scan_file(dir_ / "missing").empty());
    EXPECT_TRUE(detector::scan_file(dir_).empty());
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(detector::scan_file(fifo).empty());
}

TEST(DetectorText, LongLinesStayLinear) {
    std::string line(16u << 20, 'a');
    EXPECT_TRUE(detector::scan_text("x", line).empty());
    std::string b64(16u << 20, 'Q');
    b64.replace(1000, 4, "ghp_");
    EXPECT_EQ(detector::scan_text("x", b64).size(), 1u);
}

TEST(Classify, AnchoredRows) {
    EXPECT_EQ(detector::classify("AKIAIOSFODNN7EXAMPLE"), SecretKind::AwsAccessKey);
    EXPECT_EQ(detector::classify("XAKIAIOSFODNN7EXAMPLE"), std::nullopt);
    EXPECT_EQ(detector::classify("sk-ant-" + std::string(30, 'a')), std::nullopt);
    EXPECT_EQ(detector::classify("sk-ant-" + std::string(40, 'a')), SecretKind::AnthropicKey);
    EXPECT_EQ(detector::classify("xoxb-1234567890-abcdefghij"), SecretKind::SlackToken);
    EXPECT_EQ(detector::compiled_patterns(), 11u);
    EXPECT_EQ(detector::compiled_classifiers(), 5u);
}

TEST(Mask, CharacterBoundaries) {
    EXPECT_EQ(detector::mask("12345678"), "********");
    EXPECT_EQ(detector::mask("123456789"), "1234*6789");
    // "é" is two bytes: the head stops before it rather than inside it.
    EXPECT_EQ(detector::mask("abcé_middle_éxyz"), "abc" + std::string(12, '*') + "xyz");
    EXPECT_EQ(detector::mask("éééééé\u00e9"), "éé" + std::string(6, '*') + "éé");
}

TEST(PatternTables, CountsOrderAndFailures) {
    EXPECT_EQ(proxy::inspector::patterns().size(), 16u);
    EXPECT_EQ(proxy::injection::patterns().size(), 23u);
    EXPECT_EQ(proxy::response_filter::patterns().size(), 19u);
    EXPECT_EQ(proxy::injection::patterns().front().label, "Ignore previous instructions");
    EXPECT_EQ(proxy::injection::patterns().front().category, "instruction_override");
    EXPECT_TRUE(proxy::response_filter::patterns()[7].regex.is_match("a\u200b\u200c\u200db"));

    log::Capture cap(true);
    std::vector<proxy::PatternDef> defs;
    for (const auto& r : proxy::injection::rows())
        defs.push_back({std::string(r.category), std::string(r.label), std::string(r.pattern)});
    defs[4].regex = "(?i)new\\s+(instructions";
    auto compiled = proxy::injection::compile_patterns(defs);
    EXPECT_EQ(compiled.size(), 22u);
    auto err = cap.find("Failed to compile injection regex");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, log::Level::Error);
    EXPECT_EQ(*err[0].field("label"), "New instructions follow");
    EXPECT_EQ(*err[0].field("pattern"), "(?i)new\\s+(instructions");
    EXPECT_FALSE(err[0].field("err")->empty());

    std::vector<proxy::PatternDef> bad = {{"c", "a", "(x"}, {"c", "b", "(?=y)"}};
    EXPECT_TRUE(proxy::response_filter::compile_patterns(bad).empty());
    auto errs = cap.find("Failed to compile response filter regex");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(*errs[1].field("err"), "unsupported regex construct '(?=' at offset 0");
}
