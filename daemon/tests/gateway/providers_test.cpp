// Provider choice per request: header, path, key headers, default.
#include <gtest/gtest.h>

#include <string>

#include "gateway/providers.hpp"

namespace {

using hv::gateway::providers::detect_provider;
using hv::gateway::providers::Headers;

struct ProviderCase {
    const char* name;
    std::string path;
    Headers headers;
    std::string provider;
};

class DetectProvider : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(DetectProvider, Chooses) {
    const auto& c = GetParam();
    EXPECT_EQ(detect_provider(c.path, c.headers).name, c.provider);
}

const ProviderCase kProviderCases[] = {
    {"header_wins_after_lower_casing", "/v1/messages", {{"X-Target-Provider", "Gemini"}}, "google"},
    {"header_google", "/v1/chat/completions", {{"x-target-provider", "google"}}, "google"},
    {"header_openai_over_path", "/v1/messages", {{"x-target-provider", "OPENAI"}}, "openai"},
    {"header_anthropic", "/v1/chat/completions", {{"x-target-provider", "anthropic"}}, "anthropic"},
    {"unknown_header_value_ignored", "/v1/chat/completions", {{"x-target-provider", "mistral"}}, "openai"},
    {"first_header_value_counts", "/v1/chat/completions",
     {{"x-target-provider", "mistral"}, {"x-target-provider", "anthropic"}}, "openai"},
    {"non_ascii_header_value_ignored", "/v1/messages", {{"x-target-provider", "g\xC3\xA9mini"}}, "anthropic"},
    {"messages_path", "/v1/messages", {}, "anthropic"},
    {"messages_sub_path", "/v1/messages/count_tokens", {}, "anthropic"},
    {"messages_path_case_sensitive", "/V1/messages", {}, "openai"},
    {"anthropic_key_prefix", "/v1/chat/completions", {{"X-Api-Key", "sk-ant-api03-abc"}}, "anthropic"},
    {"other_api_key_falls_through", "/v1/chat/completions", {{"x-api-key", "sk-proj-abc"}}, "openai"},
    {"other_api_key_then_google_path", "/v1beta/models/g:generateContent", {{"x-api-key", "abc"}}, "google"},
    {"stream_generate_content", "/v1beta/models/gemini-pro:streamGenerateContent", {}, "google"},
    {"generate_content_case_sensitive", "/v1beta/models/g:generatecontent", {}, "openai"},
    {"goog_key_any_path", "/anything", {{"X-Goog-Api-Key", ""}}, "google"},
    {"default", "/v1/models", {}, "openai"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectProvider, ::testing::ValuesIn(kProviderCases),
                         [](const ::testing::TestParamInfo<ProviderCase>& i) { return std::string(i.param.name); });

TEST(Providers, TableInOrder) {
    const auto& t = hv::gateway::providers::PROVIDERS;
    EXPECT_EQ(t[0].name, "openai");
    EXPECT_EQ(t[0].auth_header, "authorization");
    EXPECT_EQ(t[1].name, "google");
    EXPECT_EQ(t[1].auth_header, "x-goog-api-key");
    EXPECT_EQ(t[2].name, "anthropic");
    EXPECT_EQ(t[2].auth_header, "x-api-key");
    for (const auto& p : t) {
        EXPECT_TRUE(p.base_url.starts_with("https://"));
        EXPECT_FALSE(p.base_url.ends_with("/"));
    }
}

}  // namespace
