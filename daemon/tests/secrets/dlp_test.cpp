#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/regex.hpp"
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

namespace {

// Redaction the plain way: each row's pass over the whole text, in the engine's order.
RedactResult redact_by_full_passes(std::string_view text, bool ip) {
    struct Row {
        const char* label;
        const char* pattern;
        std::optional<std::string> (*mask)(std::string_view match, const regex::Match& m, std::string_view t);
    };
    auto luhn = [](std::string_view d) {
        int sum = 0;
        bool dbl = false;
        for (std::size_t i = d.size(); i-- > 0;) {
            if (d[i] < '0' || d[i] > '9') return false;
            int v = d[i] - '0';
            if (dbl && (v *= 2) > 9) v -= 9;
            sum += v;
            dbl = !dbl;
        }
        return sum % 10 == 0;
    };
    const Row rows[] = {
        {"ssn", R"(\b(\d{3})-(\d{2})-(\d{4})\b)",
         [](std::string_view, const regex::Match& m, std::string_view t) {
             return std::optional<std::string>("***-**-" + std::string(m.text(t, 3)));
         }},
        {"credit_card", R"(\b(\d{13,19})\b)", nullptr},
        {"email", R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)",
         [](std::string_view s, const regex::Match&, std::string_view) {
             const auto at = s.find('@');
             const std::string_view local = s.substr(0, at);
             std::string out = local.size() < 3 ? std::string(local.size(), '*')
                                                : local.front() + std::string(local.size() - 2, '*') + local.back();
             return std::optional<std::string>(out + std::string(s.substr(at)));
         }},
        {"phone", R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)",
         [](std::string_view s, const regex::Match&, std::string_view) -> std::optional<std::string> {
             std::string digits;
             for (char c : s)
                 if (c >= '0' && c <= '9') digits.push_back(c);
             if (digits.size() < 10) return std::nullopt;
             return "(***) ***-" + digits.substr(digits.size() - 4);
         }},
        {"ip", R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)",
         [](std::string_view, const regex::Match& m, std::string_view t) {
             return std::optional<std::string>("***.***.***." + std::string(m.text(t, 4)));
         }},
    };
    static const std::map<std::string_view, regex::Regex> compiled = [&] {
        std::map<std::string_view, regex::Regex> m;
        for (const Row& row : rows) m.emplace(row.pattern, *regex::Regex::compile(row.pattern));
        return m;
    }();
    RedactResult r;
    std::string w(text);
    for (const Row& row : rows) {
        if (!ip && std::string_view(row.label) == "ip") continue;
        const bool card = std::string_view(row.label) == "credit_card";
        const regex::Regex& re = compiled.at(row.pattern);
        std::string out;
        std::size_t pos = 0, n = 0;
        bool changed = false;
        re.for_each(w, [&](const regex::Match& m) {
            const std::string_view t = w;
            std::optional<std::string> rep;
            if (card) {
                const std::string_view d = m.text(t, 1);
                if (luhn(d)) {
                    ++n;
                    rep = std::string(d.size() - 4, '*') + std::string(d.substr(d.size() - 4));
                }
            } else {
                ++n;
                rep = row.mask(m.text(t), m, t);
            }
            if (rep && *rep != m.text(t)) {
                changed = true;
                out.append(t.substr(pos, m.begin() - pos));
                out += *rep;
                pos = m.end();
            }
            return true;
        });
        if (!changed) continue;
        out.append(std::string_view(w).substr(pos));
        w = std::move(out);
        r.details.push_back(std::string(row.label) + ":" + std::to_string(n));
        r.count += n;
    }
    r.redacted = std::move(w);
    return r;
}

// PII samples, near misses and what stands around them, among them digits of other scripts.
std::string random_pii_text(std::mt19937& rng) {
    static const std::vector<std::string> tokens = {
        "123-45-6789", "١٢٣-٤٥-٦٧٨٩", "123-45-678", "4111111111111111", "4222222222222", "4111111111111112",
        "4111 1111 1111 1111", "john@example.com", "ab@example.com", "a.b-c%d@sub.example.org", "x@y.z",
        "555-123-4567", "555.123.4567", "5551234567", "٥٥٥١٢٣٤٥٦٧", "10.0.0.42", "999.999.999.999",
        "1.2.3.4.5",
        "12345", "7", "-", ".", "@", " ", " ", "\n", "_", "é", "日本", "ſ", "x", "The build step failed. ",
        "\u00a0", "***", "(555)"};
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1), len(0, 60);
    std::string t;
    for (std::size_t i = 0, n = len(rng); i < n; ++i) t += tokens[pick(rng)];
    return t;
}

}  // namespace

// The engine searches only where Hyperscan places candidates, and after a pass only around its
// replacements: the result must be the plain full passes' byte for byte.
TEST(Redact, SameAsFullPassesOnMixedTexts) {
    DlpEngine plain, with_ip;
    with_ip.set_pii("ip_address", true);
    std::mt19937 rng(4242);
    for (int round = 0; round < 1500; ++round) {
        std::string text = random_pii_text(rng);
        if (round % 10 == 0) text = std::string(round % 7, ' ') + text + std::string(16384, 'q') + text;
        SCOPED_TRACE(text);
        EXPECT_EQ(plain.redact(text), redact_by_full_passes(text, false));
        EXPECT_EQ(with_ip.redact(text), redact_by_full_passes(text, true));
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
