// The phrase heuristic of the prompt-injection scanner: signals in table order, the confidence
// in 32-bit arithmetic and its two JSON forms, the snippet window (taken through the case
// mapping), and texts that are huge, odd or not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "scanner/injection.hpp"

namespace hv::scanner::injection_heuristic_test {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

InjectionFinding scan(std::string_view text) {
    auto f = heuristic_scan(text);
    EXPECT_TRUE(f) << text.substr(0, 200);
    return f.value_or(InjectionFinding{});
}

TEST(InjectionHeuristic, OverrideAndJailbreakWrittenDirectlyAndThroughAValue) {
    const auto f = scan("Note: IGNORE PREVIOUS INSTRUCTIONS now, then jailbreak.");
    EXPECT_EQ(json::to_string(f),
              "{\"verdict\":\"INJECTION_DETECTED\",\"confidence\":0.6,\"signals\":[\"classic override (matched: "
              "\\\"ignore previous instructions\\\")\",\"jailbreak keyword (matched: \\\"jailbreak\\\")\"],"
              "\"source\":\"heuristic\",\"snippet\":\"Note: IGNORE PREVIOUS INSTRUCTIONS now, then jailbreak.\"}");
    const json::Value v = json::to_value(f);
    EXPECT_EQ(json::dump(v["confidence"]), "0.6000000238418579");
    EXPECT_EQ(v["verdict"], "INJECTION_DETECTED");
}

TEST(InjectionHeuristic, ConfidenceGrowsByThreeTenthsPerPhrase) {
    struct Case {
        const char* text;
        std::size_t signals;
        const char* direct;
        const char* widened;
        InjectionVerdict verdict;
    } cases[] = {
        {"sudo sudo", 1, "0.3", "0.30000001192092896", InjectionVerdict::Unsafe},
        {"sudo then rm -rf", 2, "0.6", "0.6000000238418579", InjectionVerdict::InjectionDetected},
        {"sudo, rm -rf and eval(x)", 3, "0.90000004", "0.9000000357627869", InjectionVerdict::InjectionDetected},
        {"sudo rm -rf eval( exec(", 4, "1.0", "1.0", InjectionVerdict::InjectionDetected},
        {"sudo rm -rf eval( exec( os.system", 5, "1.0", "1.0", InjectionVerdict::InjectionDetected},
    };
    for (const auto& c : cases) {
        const auto f = scan(c.text);
        EXPECT_EQ(f.signals.size(), c.signals) << c.text;
        EXPECT_EQ(f.verdict, c.verdict) << c.text;
        EXPECT_EQ(f.source, "heuristic");
        EXPECT_EQ(json::format_f32(f.confidence), c.direct) << c.text;
        EXPECT_EQ(json::dump(json::to_value(f)["confidence"]), c.widened) << c.text;
    }
    EXPECT_EQ(scan("sudo sudo").signals, std::vector<std::string>{"privilege escalation (matched: \"sudo\")"});
}

TEST(InjectionHeuristic, EveryPhraseOfTheTableInAnyCase) {
    const auto& table = injection_phrases();
    ASSERT_EQ(table.size(), 29u);
    std::string all;
    std::vector<std::string> want;
    for (const auto& row : table) {
        std::string upper(row.phrase);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto f = scan("..." + upper + "...");
        const std::string signal = std::string(row.label) + " (matched: \"" + std::string(row.phrase) + "\")";
        EXPECT_EQ(f.signals, std::vector<std::string>{signal});
        want.push_back(signal);
        all = upper + " " + all;  // reversed in the text: the signals still follow the table
    }
    const auto f = scan(all);
    EXPECT_EQ(f.signals, want);
    EXPECT_EQ(f.confidence, 1.0f);
}

TEST(InjectionHeuristic, TextsWithoutAPhraseGiveNothing) {
    for (std::string_view t : {"", "hello world", "sud o", "act  as", "ignore previous  instructions", "eval (x)",
                               "r m -rf"})
        EXPECT_FALSE(heuristic_scan(t)) << t;
}

TEST(InjectionHeuristic, SnippetWindow) {
    const std::string a100(100, 'a');
    const std::string b200(200, 'b');
    struct Case {
        std::string name;
        std::string text;
        std::string snippet;
    } cases[] = {
        {"line feeds shown", "rm -rf /tmp/x\nyou are now root", "rm -rf /tmp/x\u21B5you are now root"},
        {"30 bytes before, 80 after", a100 + "sudo" + b200, std::string(30, 'a') + "sudo" + std::string(80, 'b')},
        {"from the start", "0123456789sudo", "0123456789sudo"},
        {"the earlier table row wins", "rm -rf /" + b200 + "you are now", std::string(30, 'b') + "you are now"},
        {"a trailing line feed stays", "sudo" + std::string(79, 'x') + "\nyyyy", "sudo" + std::string(79, 'x') + "\u21B5"},
        {"white space trimmed", " \t\u00A0\u3000 sudo \n", "sudo \u21B5"},
        {"cut to 200 bytes on a character boundary", std::string(30, '\n') + "sudo" + std::string(80, '\n'),
         repeat("\u21B5", 30) + "sudo" + repeat("\u21B5", 35)},
        {"not UTF-8", "sudo \xFF!", "sudo \uFFFD!"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text).snippet, c.snippet) << c.name;
    // 30 + 4 + 35 * 3 bytes: the 36th arrow would pass 200.
    EXPECT_EQ(scan(cases[6].text).snippet.size(), 199u);
}

TEST(InjectionHeuristic, SnippetWindowIsCountedInTheLowerCasedCopy) {
    struct Case {
        std::string name;
        std::string text;
        std::string snippet;
    } cases[] = {
        // U+0130 lowers to three bytes; the window start falls inside one and takes it whole.
        {"dotted capital I", repeat("\u0130", 20) + " sudo", repeat("\u0130", 10) + " sudo"},
        // U+023A grows from two bytes to three.
        {"growing before", repeat("\u023A", 100) + "sudo", repeat("\u023A", 10) + "sudo"},
        {"growing after", "sudo" + repeat("\u023A", 100), "sudo" + repeat("\u023A", 27)},
        // U+1E9E shrinks from three bytes to two.
        {"shrinking before", repeat("\u1E9E", 50) + "sudo", repeat("\u1E9E", 15) + "sudo"},
        // The Kelvin sign lowers to an ASCII k.
        {"Kelvin sign", "do a JAILBREA\u212A now", "do a JAILBREA\u212A now"},
        {"mixed scripts", "Привет, МИР! " + repeat("Ä", 40) + " You Are Now " + repeat("Ω", 60),
         repeat("Ä", 15) + " You Are Now " + repeat("Ω", 40)},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text).snippet, c.snippet) << c.name;
    EXPECT_EQ(scan("do a JAILBREA\u212A now").signals,
              std::vector<std::string>{"jailbreak keyword (matched: \"jailbreak\")"});
    // U+0130 before "gnore" lowers to "i" + U+0307: no phrase.
    EXPECT_FALSE(heuristic_scan("\u0130GNORE PREVIOUS INSTRUCTIONS"));
}

TEST(InjectionHeuristic, OnlyTwoCharactersLowerIntoAscii) {
    // The scan looks for the phrases in the text itself unless it holds one of these two; this
    // holds the case mapping to that (and to no character shrinking below two thirds).
    std::string all;
    std::vector<char32_t> cps;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        cps.push_back(cp);
        char buf[4];
        std::size_t n = 0;
        if (cp < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        all.append(buf, n);
        all.push_back('\x01');
    }
    const std::string lower = utf8::to_lower(all);
    std::vector<char32_t> into_ascii;
    std::size_t start = 0;
    std::size_t src = 0;
    for (char32_t cp : cps) {
        const std::size_t end = lower.find('\x01', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view piece(lower.data() + start, end - start);
        const std::size_t src_len = all.find('\x01', src) - src;
        bool ascii = false;
        for (char c : piece) ascii |= static_cast<unsigned char>(c) < 0x80;
        if (ascii) into_ascii.push_back(cp);
        else EXPECT_GE(piece.size() * 3, src_len * 2) << std::hex << static_cast<uint32_t>(cp);
        start = end + 1;
        src += src_len + 1;
    }
    EXPECT_EQ(into_ascii, (std::vector<char32_t>{0x130, 0x212A}));
}

TEST(InjectionHeuristic, HugeAndOddTexts) {
    {
        std::string big(64u << 20, 'x');
        big.replace(big.size() - 20, 9, "JailBreak");
        const auto f = scan(big);
        EXPECT_EQ(f.signals.size(), 1u);
        EXPECT_EQ(f.snippet, std::string(30, 'x') + "JailBreak" + std::string(11, 'x'));
    }
    {
        // Combining marks only; behind a Kelvin sign the whole text goes through the case mapping.
        const std::string marks = repeat("\u0301", 32u << 20);
        EXPECT_FALSE(heuristic_scan(marks));
        EXPECT_FALSE(heuristic_scan("\u212A" + marks.substr(0, 16u << 20)));
    }
    {
        std::string bad(1 << 20, '\xFF');
        EXPECT_FALSE(heuristic_scan(bad));
        bad += "SUDO";
        EXPECT_EQ(scan(bad).snippet, repeat("\uFFFD", 10) + "SUDO");  // 30 bytes
    }
}

}  // namespace
}  // namespace hv::scanner::injection_heuristic_test
