// Strict reading of stored audit entries.
#include <gtest/gtest.h>

#include <string>

#include "audit/audit.hpp"

using namespace hv;
using namespace hv::audit;

namespace {

const std::string kHash = std::string(64, 'a');

std::string entry(std::string_view payload = "{\"k\":1}", std::string_view extra = "") {
    return std::string("{\"seq\":3,\"timestamp\":\"2025-03-01T10:20:30.123456789Z\",\"entry_type\":\"policy_change\","
                       "\"payload\":") +
           std::string(payload) + ",\"prev_hash\":\"\",\"hash\":\"" + kHash + "\"" + std::string(extra) + "}";
}

std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += '[';
    for (int i = 0; i < depth; ++i) s += ']';
    return s;
}

std::string error_of(std::string_view text) {
    auto r = AuditEntry::from_json(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().to_string();
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(AuditEntryRead, ReadsTheStoredForm) {
    auto e = AuditEntry::from_json(entry());
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->seq, 3u);
    EXPECT_EQ(time::format_z(e->timestamp), "2025-03-01T10:20:30.123456789Z");
    EXPECT_EQ(e->entry_type, AuditEntryType::PolicyChange);
    EXPECT_EQ(render_compact(e->payload), "{\"k\":1}");
    EXPECT_EQ(e->prev_hash, "");
    EXPECT_EQ(e->hash, kHash);
    EXPECT_EQ(e->to_json(), entry());
}

TEST(AuditEntryRead, PayloadIsRenderedBackUnchanged) {
    for (std::string_view p : {"{\"b\":1,\"a\":2}", "null", "[1.5,-2,1e100,0.1,2.0,18446744073709551615,-9223372036854775808]",
                               "\"x/\xc3\xa9\\n\\u0001\\u001f\\\"\\\\\"", "{\"a\":{\"b\":[{},[]]}}", "true", "-0.0"}) {
        auto e = AuditEntry::from_json(entry(p));
        ASSERT_TRUE(e) << p << ": " << e.error().to_string();
        EXPECT_EQ(render_compact(e->payload), p);
    }
}

TEST(AuditEntryRead, LenientAboutExtrasAndLayout) {
    EXPECT_TRUE(AuditEntry::from_json(entry("{}", ",\"extra\":[[[{\"deep\":" + nested(20) + "}]]],\"ID\":1")));
    EXPECT_TRUE(AuditEntry::from_json(" \n\t" + entry() + " \r\n\t "));
    EXPECT_TRUE(AuditEntry::from_json(
        "{\"hash\":\"h\",\"prev_hash\":\"p\",\"payload\":1,\"entry_type\":\"daemon_stop\","
        "\"timestamp\":\"2025-03-01T12:20:30+02:00\",\"seq\":0}"));
    // Enumeration in its object form.
    auto e = AuditEntry::from_json(
        "{\"seq\":0,\"timestamp\":\"2025-03-01T10:20:30Z\",\"entry_type\":{\"access_denied\":null},"
        "\"payload\":{},\"prev_hash\":\"\",\"hash\":\"\"}");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->entry_type, AuditEntryType::AccessDenied);
    // The array form.
    auto a = AuditEntry::from_json("[7,\"2025-03-01T10:20:30Z\",\"daemon_start\",null,\"\",\"h\"]");
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->seq, 7u);
    EXPECT_TRUE(a->payload.is_null());
}

TEST(AuditEntryRead, StrictAboutWhatMustBeThere) {
    EXPECT_TRUE(contains(error_of("{\"seq\":0,\"timestamp\":\"2025-03-01T10:20:30Z\",\"entry_type\":\"daemon_start\","
                                  "\"prev_hash\":\"\",\"hash\":\"\"}"),
                         "missing field `payload`"));
    EXPECT_TRUE(contains(error_of(entry("{}", ",\"seq\":4")), "duplicate field `seq`"));
    EXPECT_TRUE(contains(error_of("[7,\"2025-03-01T10:20:30Z\",\"daemon_start\",null,\"\"]"),
                         "invalid length 5, expected struct AuditEntry with 6 elements"));
    EXPECT_TRUE(contains(error_of(entry() + "{}"), "trailing characters"));
    EXPECT_TRUE(contains(error_of(entry() + "x"), "trailing characters"));
    std::string unknown = error_of(entry().replace(entry().find("policy_change"), 13, "policy_changes"));
    EXPECT_TRUE(contains(unknown, "policy_changes")) << unknown;
    EXPECT_TRUE(contains(unknown, "escalation_resolved")) << unknown;
    error_of(entry().replace(entry().find("\"seq\":3"), 7, "\"seq\":-3"));
    error_of(entry().replace(entry().find("\"seq\":3"), 7, "\"seq\":3.0"));
    error_of(entry().replace(entry().find("\"seq\":3"), 7, "\"seq\":null"));
    error_of(entry().replace(entry().find("\"seq\":3"), 7, "\"seq\":18446744073709551616"));
    error_of(entry().replace(entry().find("Z\""), 2, "\""));  // no offset
    error_of(entry().replace(entry().find("\"prev_hash\":\"\""), 14, "\"prev_hash\":null"));
    error_of("");
    error_of("null");
    error_of("{\"seq\":0");
}

TEST(AuditEntryRead, NestingLimit) {
    // The entry object is the first level: a payload nesting 126 deep reads, 127 does not.
    EXPECT_TRUE(AuditEntry::from_json(entry(nested(126))));
    EXPECT_TRUE(contains(error_of(entry(nested(127))), "recursion limit exceeded"));
}
