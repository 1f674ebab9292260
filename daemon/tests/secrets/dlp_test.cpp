#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "secrets/dlp.hpp"

using namespace hv;
using secrets::DlpEngine;
using secrets::DlpVerdict;
using secrets::RedactResult;
namespace dlp = secrets::dlp;

namespace {

// Test keys assembled at run time, shaped like the real ones.
const std::string kAnthropic = "sk-ant-api03-" + std::string(40, 'A') + "xyz";
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";
const std::string kOpenAi = "sk-proj" + std::string(30, 'b');

std::string b64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += a[n >> 18], out += a[(n >> 12) & 63], out += a[(n >> 6) & 63], out += a[n & 63];
    }
    if (in.size() - i == 1) {
        unsigned n = (unsigned char)in[i] << 16;
        out += a[n >> 18], out += a[(n >> 12) & 63], out += "==";
    } else if (in.size() - i == 2) {
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += a[n >> 18], out += a[(n >> 12) & 63], out += a[(n >> 6) & 63], out += "=";
    }
    return out;
}

}  // namespace

TEST(Redact, PassesMasksAndCounts) {
    struct Case {
        std::string in;
        std::string out;
        std::vector<std::string> details;
        std::uint64_t count;
    } cases[] = {
        {"ssn 123-45-6789", "ssn ***-**-6789", {"ssn:1"}, 1},
        {"١٢٣-٤٥-٦٧٨٩", "***-**-٦٧٨٩", {"ssn:1"}, 1},
        {"é123-45-6789", "é123-45-6789", {}, 0},
        {"١٢٣٤٥٦٧٨٩٠١٢٣٤٥٦", "١٢٣٤٥٦٧٨٩٠١٢٣٤٥٦", {}, 0},
        {"a 123-45-6789 b 987-65-4321", "a ***-**-6789 b ***-**-4321", {"ssn:2"}, 2},
        {"card 4111111111111111", "card ************1111", {"credit_card:1"}, 1},
        {"card 4111111111111112", "card 4111111111111112", {}, 0},
        {"card 4111 1111 1111 1111", "card 4111 1111 1111 1111", {}, 0},
        {"n " + std::string(20, '4'), "n " + std::string(20, '4'), {}, 0},
        {"card 4222222222222", "card *********2222", {"credit_card:1"}, 1},
        {"mail john@example.com", "mail j**n@example.com", {"email:1"}, 1},
        {"mail ab@example.com", "mail **@example.com", {"email:1"}, 1},
        {"call 555-123-4567", "call (***) ***-4567", {"phone:1"}, 1},
        {"call 5551234567", "call (***) ***-4567", {"phone:1"}, 1},
        {"host 10.0.0.42", "host 10.0.0.42", {}, 0},
        {"ssn 123-45-6789 mail john@example.com call 555-123-4567 card 4111111111111111",
         "ssn ***-**-6789 mail j**n@example.com call (***) ***-4567 card ************1111",
         {"ssn:1", "credit_card:1", "email:1", "phone:1"},
         4},
        {"", "", {}, 0},
    };
    DlpEngine e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(e.redact(c.in), (RedactResult{c.out, c.details, c.count}));
    }
}

TEST(Redact, SwitchesAndIp) {
    log::Capture cap(true);
    DlpEngine e;
    EXPECT_FALSE(e.set_pii("ip", true));
    EXPECT_FALSE(e.pii().ip_address);
    EXPECT_TRUE(cap.find("PII redaction toggled").empty());
    EXPECT_TRUE(e.set_pii("ip_address", true));
    auto t = cap.find("PII redaction toggled");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(*t[0].field("pii_type"), "ip_address");
    EXPECT_EQ(*t[0].field("enabled"), "true");
    EXPECT_EQ(e.redact("host 10.0.0.42").redacted, "host ***.***.***.42");
    EXPECT_EQ(e.redact("v 999.999.999.999").redacted, "v ***.***.***.999");
    EXPECT_EQ(e.redact("v 1.2.3.4").details, std::vector<std::string>{"ip:1"});
    EXPECT_FALSE(e.set_pii("ssn", false));
    EXPECT_EQ(e.redact("ssn 123-45-6789").redacted, "ssn 123-45-6789");
    for (auto n : {"credit_card", "email", "phone", "ip_address"}) e.set_pii(n, false);
    const std::string all = "123-45-6789 4111111111111111 john@example.com 555-123-4567 10.0.0.1";
    EXPECT_EQ(e.redact(all), (RedactResult{all, {}, 0}));
}

TEST(Redact, LinearOnLongRuns) {
    DlpEngine e;
    e.set_pii("ip_address", true);
    std::string dots;
    for (int i = 0; i < (1 << 19); ++i) dots += "a.";
    for (const std::string& in : {std::string(1 << 20, '7'), dots, std::string(1 << 20, 'Q')}) {
        auto r = e.redact(in);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.redacted.size(), in.size());
    }
}

TEST(Inspect, EveryKeyIsJudged) {
    log::Capture cap(true);
    DlpEngine e;
    auto v = e.inspect("{\"key\":\"" + kAnthropic + "\"}", "api.openai.com");
    EXPECT_EQ(v.kind, DlpVerdict::Kind::Block);
    EXPECT_TRUE(v.reason.starts_with(
        "Anthropic API Key detected in request to 'api.openai.com' — only allowed to [\"api.anthropic.com\", "))
        << v.reason;
    EXPECT_EQ(e.inspect("x-api-key: " + kAnthropic, "api.anthropic.com"), DlpVerdict{});
    auto both = e.inspect(kAnthropic + " and " + kAws, "api.anthropic.com");
    EXPECT_EQ(both.kind, DlpVerdict::Kind::Block);
    EXPECT_TRUE(both.reason.starts_with("AWS Access Key detected in request to 'api.anthropic.com'")) << both.reason;
    auto stripe = e.inspect("sk_live_" + std::string(24, 'z'), "evil.example");
    EXPECT_TRUE(stripe.reason.starts_with("Stripe Secret Key")) << stripe.reason;

    // A registered key going to its own place no longer lets another key through beside it.
    e.add_route("CORP_KEY", kOpenAi, ".corp.example");
    EXPECT_EQ(e.inspect("k=" + kOpenAi, "llm.corp.example"), DlpVerdict{});  // the OpenAI row sees the same key
    auto mixed = e.inspect("k=" + kOpenAi + " " + kAws, "llm.corp.example");
    EXPECT_EQ(mixed.kind, DlpVerdict::Kind::Block);
    EXPECT_TRUE(mixed.reason.starts_with("AWS Access Key")) << mixed.reason;
    auto wrong = e.inspect("k=" + kOpenAi, "corp.example.evil");
    EXPECT_EQ(wrong, (DlpVerdict{DlpVerdict::Kind::Block,
                                 "API key 'CORP_KEY' sent to 'corp.example.evil' — only allowed to '.corp.example'"}));
    EXPECT_EQ(e.inspect("k=" + kOpenAi, "corp.example").kind, DlpVerdict::Kind::Allow);
    EXPECT_EQ(e.inspect("k=" + kOpenAi, "xcorp.example").kind, DlpVerdict::Kind::Block);

    e.add_route("EXACT", "exact-secret-value-123", "Api.Host");
    EXPECT_EQ(e.inspect("exact-secret-value-123", "api.host").kind, DlpVerdict::Kind::Block);
    EXPECT_TRUE(e.remove_route("EXACT"));
    EXPECT_FALSE(e.remove_route("EXACT"));

    for (const auto& r : cap.records()) {
        EXPECT_EQ(r.line.find(kOpenAi), std::string::npos) << r.line;
        EXPECT_EQ(r.line.find("exact-secret-value-123"), std::string::npos) << r.line;
    }
    auto blocked = cap.find("DLP BLOCK: API key detected going to wrong provider");
    ASSERT_FALSE(blocked.empty());
    EXPECT_EQ(*blocked[0].field("provider"), "Anthropic API Key");
}

TEST(Inspect, KeysOfTheirOwnProviderPass) {
    DlpEngine e;
    EXPECT_EQ(e.inspect("nothing secret here at all", "example.com"), DlpVerdict{});
    const std::string ghp = "ghp_" + std::string(36, 'a');
    auto v = e.inspect("token:" + ghp, "api.github.com");
    EXPECT_EQ(v, DlpVerdict{});
    auto w = e.inspect("token:" + ghp, "example.com");
    EXPECT_EQ(w.kind, DlpVerdict::Kind::Block);
}

TEST(DomainMatches, DotAndExactEntries) {
    std::vector<std::string> dot = {".example.com"}, exact = {"api.example.com"}, empty_entry = {""};
    EXPECT_TRUE(dlp::domain_matches("example.com", std::span<const std::string>(dot)));
    EXPECT_TRUE(dlp::domain_matches("a.example.com", std::span<const std::string>(dot)));
    EXPECT_FALSE(dlp::domain_matches("badexample.com", std::span<const std::string>(dot)));
    EXPECT_FALSE(dlp::domain_matches("example.com.evil", std::span<const std::string>(dot)));
    EXPECT_TRUE(dlp::domain_matches("api.example.com", std::span<const std::string>(exact)));
    EXPECT_FALSE(dlp::domain_matches("API.example.com", std::span<const std::string>(exact)));
    EXPECT_TRUE(dlp::domain_matches("", std::span<const std::string>(empty_entry)));
    EXPECT_FALSE(dlp::domain_matches("x", std::span<const std::string>()));
}

TEST(ArchiveTool, LastComponentExact) {
    EXPECT_TRUE(dlp::is_archive_tool("tar"));
    EXPECT_TRUE(dlp::is_archive_tool("/usr/bin/tar"));
    EXPECT_TRUE(dlp::is_archive_tool("gunzip"));
    EXPECT_FALSE(dlp::is_archive_tool("TAR"));
    EXPECT_FALSE(dlp::is_archive_tool("tar.exe"));
    EXPECT_FALSE(dlp::is_archive_tool("cat"));
}

TEST(Base64Exfil, FindingsAndLayers) {
    const std::string plain = "this text is harmless and has no keywords in it at all";  // no '.', no '@'
    auto pw = dlp::detect_base64_exfil("body " + b64("my password is hunter2 and it is long enough"));
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->depth, 1u);
    EXPECT_EQ(pw->details, std::vector<std::string>{"Credential keyword in decoded content"});
    EXPECT_EQ(pw->decoded_preview, "my pa****** is hu***** and it is long en****");

    auto three = dlp::detect_base64_exfil(b64(b64(b64(plain))));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->depth, 3u);
    EXPECT_EQ(three->decoded_preview, "[multi-layer encoded data]");
    EXPECT_EQ(three->details, std::vector<std::string>{"3-layer base64 encoding detected — likely obfuscated exfil"});
    EXPECT_FALSE(dlp::detect_base64_exfil(b64(b64(plain))));

    std::string odd = b64(plain);
    while (odd.back() == '=') odd.pop_back();
    odd.pop_back();  // not a multiple of 4, no padding
    EXPECT_FALSE(dlp::detect_base64_exfil(odd));

    auto key = dlp::detect_base64_exfil(b64("key=" + kAws + " user@example.com"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->details, (std::vector<std::string>{"API key pattern in decoded content", "Email pattern in decoded content"}));
    EXPECT_EQ(key->decoded_preview.find(kAws), std::string::npos);
    EXPECT_EQ(key->decoded_preview, "key=AK" + std::string(18, '*') + " us" + std::string(14, '*'));
}

TEST(Base64Exfil, StrictDecoding) {
    EXPECT_EQ(dlp::decode_base64_strict("TWFu"), "Man");
    EXPECT_EQ(dlp::decode_base64_strict("TWE="), "Ma");
    EXPECT_EQ(dlp::decode_base64_strict("TQ=="), "M");
    EXPECT_FALSE(dlp::decode_base64_strict("TWF="));  // non-zero trailing bits
    EXPECT_FALSE(dlp::decode_base64_strict("TR=="));
    EXPECT_FALSE(dlp::decode_base64_strict("TQ="));
    EXPECT_FALSE(dlp::decode_base64_strict("T==="));
    EXPECT_FALSE(dlp::decode_base64_strict("TQ==TWFu"));
}

TEST(Base64Exfil, LinearOnLongAndNestedBlobs) {
    std::string run(1 << 20, 'Q');
    EXPECT_FALSE(dlp::detect_base64_exfil(run));
    std::string nested = std::string(3000, 'x');
    for (int i = 0; i < 8; ++i) nested = b64(nested);
    auto f = dlp::detect_base64_exfil(nested);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->depth, 5u);  // five decodes at most
}
