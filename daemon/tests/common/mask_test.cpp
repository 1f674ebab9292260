// The masking function as logs and reports see it: one table of texts and their masked forms.
#include <gtest/gtest.h>

#include <string>

#include "common/mask.hpp"

namespace {

struct MaskCase {
    const char* name;
    std::string in;
    std::string out;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, MasksAsDefined) { EXPECT_EQ(hv::mask::mask_text(GetParam().in), GetParam().out); }

const MaskCase kMaskCases[] = {
    {"plain_text_unchanged", "hello world, nothing to hide", "hello world, nothing to hide"},
    {"empty", "", ""},
    // key shapes
    {"aws_access_key", "id AKIAIOSFODNN7EXAMPLE end", "id AKIA**** end"},
    {"openai_key_in_prose", "use sk-abcdefghijklmnopqrstuvwx now", "use sk-a**** now"},
    {"anthropic_key_inside_a_run", "k=sk-ant-api03-" + std::string(40, 'A'), "k=sk****"},
    {"anthropic_key_alone", "key: sk-ant-api03-" + std::string(40, 'A'), "key: sk-a****"},
    {"generic_api_key_group_only", "api_key = \"abcdefghijklmnopqrstu\"", "api_key = \"abcd****\""},
    {"password_assignment", "password: 'hunter22hunter'", "password: 'hunt****'"},
    {"private_key_block", "-----BEGIN RSA PRIVATE KEY-----", "----****"},
    // secret-named arguments
    {"arg_equals", "tool --api-key=abcdef123 run", "tool --api-key=abcd**** run"},
    {"arg_space", "tool --token hunter2x run", "tool --token hunt**** run"},
    {"arg_single_dash_any_case", "tool -PASSWORD=letmein", "tool -PASSWORD=letm****"},
    {"arg_secret_word_inside", "x --client-secret s3cr3tval", "x --client-secret s3cr****"},
    {"arg_short_value", "x --password abc", "x --password ****"},
    {"arg_next_is_option", "x --token --verbose", "x --token --verbose"},
    {"arg_other_name", "x --model gpt-4o --stream", "x --model gpt-4o --stream"},
    // header lines
    {"authorization_line", "Authorization: Bearer abc", "Authorization: Bear****"},
    {"proxy_authorization_any_case", "proxy-AUTHORIZATION:Basic eA==", "proxy-AUTHORIZATION:Basi****"},
    {"api_key_headers", "x-api-key: abcdefg\n  x-goog-api-key: zzzzzz\n", "x-api-key: abcd****\n  x-goog-api-key: zzzz****\n"},
    {"cookies", "Cookie: a=1; b=2\r\nSet-Cookie: sid=xyz; Path=/\r\n", "Cookie: a=1;****\r\nSet-Cookie: sid=****\r\n"},
    {"other_header_kept", "Content-Type: application/json", "Content-Type: application/json"},
    {"header_name_must_be_whole", "my-authorization: x", "my-authorization: x"},
    // long runs
    {"run_letter_and_digit", "token abcdefghij0123456789 here", "token abcd**** here"},
    {"run_letters_only_kept", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
    {"run_digits_only_kept", "012345678901234567890123", "012345678901234567890123"},
    {"run_19_kept", "abcdefghi0123456789", "abcdefghi0123456789"},
    {"run_20_masked", "abcdefghij0123456789", "abcd****"},
    {"path_run", "/home/user/project2/src/main.rs", "/hom****"},
    {"base64_run", "data eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0= end", "data eyJh**** end"},
    // overlap: one mask for the header value that holds a key shape and a run
    {"overlap_merged", "authorization: Bearer sk-abcdefghijklmnopqrstuvwx", "authorization: Bear****"},
    // characters, not bytes
    {"unicode_value_cut_on_characters", "Cookie: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Cookie: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9****"},
    {"invalid_utf8_repaired", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MaskTable, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& i) { return std::string(i.param.name); });

TEST(MaskValue, KeepsFourCharacters) {
    EXPECT_EQ(hv::mask::mask_value("abcdefgh"), "abcd****");
    EXPECT_EQ(hv::mask::mask_value("abcd"), "****");
    EXPECT_EQ(hv::mask::mask_value(""), "****");
}

}  // namespace
