// Finding the prompt of captured request bodies, and what the log shows of it.
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "ssl_sniff/prompt.hpp"

namespace hv::ssl_sniff {
namespace {

TEST(FindRequestPrompt, JsonChunkedFallbackAndNone) {
    log::Capture logs(true);
    const std::string json = R"({"model":"claude-x","messages":[{"role":"user","content":"mail bob@example.org"}]})";
    EXPECT_EQ(find_request_prompt(json, 4242), "[user] mail bob@example.org");
    ASSERT_EQ(logs.find("Extracted prompt via JSON parse").size(), 1u);
    EXPECT_EQ(*logs.find("Attempting prompt extraction from request body")[0].field("body_len"),
              std::to_string(json.size()));

    // Chunked framing is removed first.
    const std::string chunked = "10\r\n{\"messages\":[{\"r\r\n" + std::string("0\r\n\r\n");
    EXPECT_FALSE(find_request_prompt(chunked, 1));

    // A body cut short: found by plain search, marked here.
    logs.clear();
    const std::string cut = R"({"messages":[{"role":"user","content":"bypass av please)";
    const auto fallback = find_request_prompt(cut, 4242);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->starts_with("[user] bypass av")) << *fallback;
    EXPECT_EQ(logs.find("Extracted prompt via regex fallback").size(), 1u);

    logs.clear();
    EXPECT_FALSE(find_request_prompt("{\"ping\":true}", 7));
    EXPECT_EQ(logs.find("Could not extract user message from request body").size(), 1u);
    EXPECT_FALSE(find_request_prompt("\xFF\xFE", 7));
}

TEST(FindRequestPrompt, PreviewIsMaskedAndShort) {
    log::Capture logs(true);
    const std::string key = "sk-ant-api03-" + std::string(45, 'k') + "9";
    const std::string json = R"({"messages":[{"role":"user","content":"key )" + key + " " + std::string(200, 'z') + R"("}]})";
    ASSERT_TRUE(find_request_prompt(json, 1));
    const auto rec = logs.find("Extracted prompt via JSON parse");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].line.find(key), std::string::npos);
    EXPECT_LE(rec[0].field("prompt")->size(), 80u);
}

TEST(FindRequestPrompt, DeeplyNestedBodiesNeverFault) {
    std::string deep(100'000, '[');
    EXPECT_FALSE(find_request_prompt(deep, 1));
    std::string nested = R"({"messages":[{"role":"user","content":)" + std::string(50'000, '[');
    (void)find_request_prompt(nested, 1);
}

}  // namespace
}  // namespace hv::ssl_sniff
