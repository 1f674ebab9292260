// The housekeeping-prompt filter shared by every capture path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "request_text/internal_prompt.hpp"

namespace {

using hv::ssl_sniff::is_internal_prompt;

struct PromptCase {
    const char* name;
    std::optional<std::string> prompt;
    bool internal;
};

class InternalPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(InternalPrompt, Classifies) {
    const auto& c = GetParam();
    std::optional<std::string_view> p;
    if (c.prompt) p = *c.prompt;
    EXPECT_EQ(is_internal_prompt(p), c.internal);
}

const PromptCase kPromptCases[] = {
    {"command_tag", "[user] <command-name>/clear</command-name>", true},
    {"continue_upper_case", "[user] CONTINUE", true},
    {"check_quota", "[user] check quota", true},
    {"is_new_topic", "{\"isNewTopic\": true}", true},
    {"quota_in_long_text_is_a_user_turn", "[user] Please review the quota handling in this module", false},
    {"continue_please_is_a_user_turn", "[user] continue please", false},
    {"absent", std::nullopt, false},
    {"exactly_quota", "[user] quota", true},
    {"quota_upper_case", "QUOTA", true},
    {"extra_blanks_trimmed", "[user]  continue ", true},
    {"unicode_white_space_trimmed", "\xE2\x80\x83\xC2\xA0<system-reminder>", true},
    {"marker_needs_its_space", "[user]<x>", false},
    {"interrupted", "[Request interrupted by user for tool use]", true},
    {"interrupted_short_prefix", "[Request interrupted", true},
    {"stepped_away", "[user] The user stepped away for a while", true},
    {"come_back", "The user has come back", true},
    {"recap", "Recap in under 50 words", true},
    {"case_sensitive_markers", "the user stepped away", false},
    {"empty", "", false},
    {"plain_question", "[user] how do I parse JSON in C++?", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InternalPrompt, ::testing::ValuesIn(kPromptCases),
                         [](const ::testing::TestParamInfo<PromptCase>& i) { return std::string(i.param.name); });

}  // namespace
