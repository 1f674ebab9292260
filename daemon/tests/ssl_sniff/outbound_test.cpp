// The data-loss checks of captured outbound fragments, against the real DLP engine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "secrets/dlp.hpp"
#include "ssl_sniff/outbound.hpp"

namespace hv::ssl_sniff {
namespace {

const std::string kAnthropicKey = "sk-ant-api03-" + std::string(45, 'k');
constexpr std::string_view kBase64Password = "bXkgcGFzc3dvcmQgaXMgaHVudGVyMiBhbmQgaXQgaXMgbG9uZyBlbm91Z2g=";

std::vector<SecurityEvent> run(const secrets::DlpEngine& dlp, std::string_view host, std::string_view text) {
    return outbound_dlp_events(dlp, {.pid = 4242, .comm = "claude", .host = host, .path = "/v1/messages", .text = text});
}

TEST(OutboundDlp, KeySentToAnotherProviderIsSeenThoughTheHostIsAlwaysAllowed) {
    secrets::DlpEngine dlp;
    log::Capture logs(true);
    const auto events = run(dlp, "api.openai.com", "POST /v1/chat HTTP/1.1\r\n\r\n{\"k\":\"" + kAnthropicKey + "\"}");
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events[0];
    EXPECT_TRUE(ev.id.starts_with("dlp-4242-")) << ev.id;
    EXPECT_EQ(ev.kind, EventKind::ProxyBlock);
    EXPECT_TRUE(ev.allowed);
    EXPECT_EQ(ev.pid, 4242u);
    EXPECT_EQ(ev.uid, 0u);
    EXPECT_EQ(ev.process, "claude");
    EXPECT_EQ(ev.target, "api.openai.com/v1/messages");
    ASSERT_TRUE(ev.reason);
    EXPECT_TRUE(ev.reason->starts_with("DLP: Anthropic API Key detected in request to 'api.openai.com' \u2014 "))
        << *ev.reason;
    EXPECT_EQ(ev.reason->find(kAnthropicKey), std::string::npos);
    const auto warned = logs.find("DLP: exfiltration detected via SSL (observe-only)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("host"), "api.openai.com");
    EXPECT_EQ(warned[0].line.find(kAnthropicKey), std::string::npos);

    // The key's own provider: nothing.
    EXPECT_TRUE(run(dlp, "api.anthropic.com", "{\"k\":\"" + kAnthropicKey + "\"}").empty());
}

// A Host header carries the port (and may end in a dot, or come in any letter case): the allowed
// destinations are compared with the host without them and in lower case, while the event and
// its warning name the host as it was sent.
TEST(OutboundDlp, KeyRoutesCompareTheHostWithoutPortTrailingDotOrCase) {
    secrets::DlpEngine dlp;
    const std::string github = "ghp_" + std::string(36, 'g');
    struct Case {
        std::string_view host;
        const std::string& key;
        bool blocked;
    };
    const Case cases[] = {
        {"api.anthropic.com:443", kAnthropicKey, false},
        {"api.anthropic.com.", kAnthropicKey, false},
        {"api.anthropic.com.:8443", kAnthropicKey, false},
        {"console.anthropic.com:443", kAnthropicKey, false},
        {"API.Anthropic.com", kAnthropicKey, false},
        {"Console.ANTHROPIC.com.:443", kAnthropicKey, false},
        {"Api.GitHub.COM", github, false},
        {"API.OpenAI.com:443", kAnthropicKey, true},
        {"api.github.com:443", github, false},
        {"api.openai.com:443", kAnthropicKey, true},
        {"api.anthropic.com.evil.test:443", kAnthropicKey, true},
        {"api.anthropic.com:443:443", kAnthropicKey, true},
        {"[::1]:443", kAnthropicKey, true},
        {"github.com:443", github, true},
    };
    for (const auto& c : cases) {
        log::Capture logs(true);
        const auto events = run(dlp, c.host, "POST /v1/messages HTTP/1.1\r\n\r\n{\"k\":\"" + c.key + "\"}");
        EXPECT_EQ(logs.find("DLP: exfiltration detected via SSL (observe-only)").size(), c.blocked ? 1u : 0u) << c.host;
        EXPECT_EQ(logs.find("DLP BLOCK: API key detected going to wrong provider").size(), c.blocked ? 1u : 0u)
            << c.host;
        if (!c.blocked) {
            EXPECT_TRUE(events.empty()) << c.host << ": " << (events.empty() ? "" : events[0].id);
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.host;
        EXPECT_EQ(events[0].kind, EventKind::ProxyBlock);
        EXPECT_EQ(events[0].target, std::string(c.host) + "/v1/messages");
        ASSERT_TRUE(events[0].reason);
        EXPECT_NE(events[0].reason->find(" detected in request to '" + std::string(c.host) + "' \u2014 only allowed to "),
                  std::string::npos)
            << *events[0].reason;
        EXPECT_EQ(*logs.find("DLP: exfiltration detected via SSL (observe-only)")[0].field("host"), c.host);
    }
}

TEST(OutboundDlp, PiiOnEveryHostBase64OnlyOffTheAllowedList) {
    secrets::DlpEngine dlp;
    log::Capture logs(true);
    const std::string text = std::string("{\"content\":\"mail me at alice@example.org ") +
                             std::string(kBase64Password) + "\"}";
    struct Case {
        std::string_view host;
        std::vector<std::string_view> prefixes;
    };
    const Case cases[] = {
        {"api.anthropic.com", {"dlppii-4242-"}},
        {"API.Anthropic.COM:443", {"dlppii-4242-"}},
        {"evil.example:8443", {"dlppii-4242-", "b64exfil-4242-"}},
        {"", {"dlppii-4242-", "b64exfil-4242-"}},
    };
    for (const auto& c : cases) {
        const auto events = run(dlp, c.host, text);
        ASSERT_EQ(events.size(), c.prefixes.size()) << c.host;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_TRUE(events[i].id.starts_with(c.prefixes[i])) << events[i].id;
            EXPECT_TRUE(events[i].allowed);
            EXPECT_EQ(events[i].target, std::string(c.host) + "/v1/messages");
        }
        EXPECT_EQ(events[0].kind, EventKind::DlpPii);
        EXPECT_EQ(events[0].reason, "PII in outbound request: email:1");
        if (events.size() > 1) {
            EXPECT_EQ(events[1].kind, EventKind::ProxyBlock);
            EXPECT_EQ(events[1].reason, "Base64 exfil detected (depth 1): Credential keyword in decoded content");
        }
    }
    EXPECT_EQ(logs.find("DLP: PII detected in outbound LLM request").size(), 4u);
    EXPECT_EQ(logs.find("BASE64 EXFIL: multi-layer encoded data in outbound request").size(), 2u);
}

TEST(OutboundDlp, PiiLooksOnlyAtTheFirst128KiBCutAtACharacter) {
    secrets::DlpEngine dlp;
    // "é" straddles the 131,072-byte mark; the address after it is never looked at.
    std::string text(131'071, 'a');
    text += "\xC3\xA9 bob@example.org";
    EXPECT_TRUE(run(dlp, "api.anthropic.com", text).empty());
    std::string early = "bob@example.org " + std::string(140'000, 'a');
    EXPECT_EQ(run(dlp, "api.anthropic.com", early).size(), 1u);
}

}  // namespace
}  // namespace hv::ssl_sniff
