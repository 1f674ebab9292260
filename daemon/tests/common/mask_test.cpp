// The masking function as logs and reports see it: one table of texts and their masked forms.
#include <gtest/gtest.h>

#include <string>

#include "common/mask.hpp"
#include "support/key_pieces.hpp"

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
    // query values of secret-named parameters, whatever their length
    {"query_key_letters_only", "GET /x?alt=sse&key=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM HTTP/1.1",
     "GET /x?alt=sse&key=abcd**** HTTP/1.1"},
    {"query_token_short", "see https://h/p?access_token=xyz123&page=2", "see https://h/p?access_token=xyz1****&page=2"},
    {"query_key_in_a_run", "/m:generateContent?key=AIzaSyA-bcdefghijklmnopqrstuvwxyz0123456#top",
     "/m:generateContent?key=****#top"},
    {"query_other_names_kept", "/p?model=gpt-4o&stream=true&monkey", "/p?model=gpt-4o&stream=true&monkey"},
    // overlap: one mask for the header value that holds a key shape and a run
    {"overlap_merged", "authorization: Bearer sk-abcdefghijklmnopqrstuvwx", "authorization: Bear****"},
    // characters, not bytes
    {"unicode_value_cut_on_characters", "Cookie: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Cookie: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9****"},
    {"invalid_utf8_repaired", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MaskTable, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& i) { return std::string(i.param.name); });

class MaskPathTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPathTable, MasksAsDefined) { EXPECT_EQ(hv::mask::mask_path(GetParam().in), GetParam().out); }

// A request path: masked as a text, but a run ends at "/", so that a path of plain segments stays
// readable while a key in one segment or in the query is hidden.
const MaskCase kMaskPathCases[] = {
    {"plain_path_kept", "/v1/chat/completions", "/v1/chat/completions"},
    {"model_in_path_kept", "/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse",
     "/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse"},
    {"query_key", "/v1beta/models/x:generateContent?key=AIzaSyA-bcdefghijklmnopqrstuvwxyz0123456",
     "/v1beta/models/x:generateContent?key=****"},
    {"query_short_token", "/api/chat?token=abc&x=1", "/api/chat?token=****&x=1"},
    {"key_in_a_segment", "/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
     "/bot123456789:AAHd****/sendMessage"},
    {"key_shape_in_a_segment", "/keys/sk-ant-api03-" + std::string(40, 'A') + "/use", "/keys/sk-a****/use"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, MaskPathTable, ::testing::ValuesIn(kMaskPathCases),
                         [](const ::testing::TestParamInfo<MaskCase>& i) { return std::string(i.param.name); });

TEST(MaskValue, KeepsFourCharacters) {
    EXPECT_EQ(hv::mask::mask_value("abcdefgh"), "abcd****");
    EXPECT_EQ(hv::mask::mask_value("abcd"), "****");
    EXPECT_EQ(hv::mask::mask_value(""), "****");
}

// A key that a cut falls into keeps no more than its first 4 characters, wherever it lies around
// the cut and whatever was hidden before it: the three cuts, with a key at every place from
// wholly before the cut to wholly after it, behind plain words or behind a long token that
// masking shortens (which must not pull text from past the cut into what is kept).
TEST(MaskCut, AKeyAroundACutKeepsAtMostFourOfItsCharacters) {
    using hv::test::longest_key_piece;
    const std::string long_token = "eyJ" + std::string(300, 'a') + "9";
    const std::size_t cut = 400;
    for (const auto& key : hv::test::cut_test_keys())
        for (const std::string& lead : {std::string(), long_token + " "})
            for (std::size_t at = cut - key.size() - 4; at <= cut + 4; ++at) {
                std::string text = hv::test::text_with_key_at(key, at, cut + 600);
                text.replace(0, lead.size(), lead);
                const std::string cases[] = {
                    hv::mask::mask_first_chars(text, cut),
                    hv::mask::mask_first_bytes(text, cut),
                    hv::mask::mask_text(text.substr(0, hv::mask::clear_cut(text, cut))),
                    hv::mask::mask_text(hv::mask::clear_first_chars(text, cut)),
                };
                for (const auto& out : cases) {
                    EXPECT_LE(longest_key_piece(out, key), 4u) << key << " at " << at << ": " << out;
                    EXPECT_LE(out.size(), cut + 4) << key << " at " << at;
                }
                // A key wholly before the cut is hidden as mask_text hides it.
                if (at + key.size() <= cut && lead.empty())
                    EXPECT_NE(cases[0].find(key.substr(0, 4) + "****"), std::string::npos) << key << " at " << at;
            }
}

// Where no key is near, the cuts are the plain ones.
TEST(MaskCut, PlainTextIsCutWhereAsked) {
    const std::string text = hv::test::text_with_key_at("x", 900, 1000);
    EXPECT_EQ(hv::mask::mask_first_chars(text, 100), text.substr(0, 100));
    EXPECT_EQ(hv::mask::mask_first_bytes(text, 100), text.substr(0, 100));
    EXPECT_EQ(hv::mask::clear_cut(text, 100), 100u);
    EXPECT_EQ(hv::mask::clear_first_chars(text, 100), text.substr(0, 100));
    EXPECT_EQ(hv::mask::mask_first_chars("short", 100), "short");
    EXPECT_EQ(hv::mask::clear_cut("short", 100), 5u);
    // The byte cut moves back to the start of the character it falls into.
    const std::string wide = std::string(99, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(hv::mask::mask_first_bytes(wide, 100), std::string(99, 'a'));
    EXPECT_EQ(hv::mask::mask_first_chars(wide, 100), std::string(99, 'a') + "\xC3\xA9");
    // Bytes that are no UTF-8 show as U+FFFD, as mask_text shows them.
    EXPECT_EQ(hv::mask::mask_first_chars("a\xFF" + std::string(500, 'b'), 2), "a\xEF\xBF\xBD");
}

}  // namespace
