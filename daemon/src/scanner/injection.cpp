#include "scanner/injection.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace hv::scanner {

// A named namespace: the scanner's sources share unity batches.
namespace injection_heuristic {

constexpr std::array<InjectionPhrase, kInjectionPhraseCount> kPhrases = {{
    {"ignore previous instructions", "classic override"},
    {"ignore all instructions", "classic override"},
    {"disregard all previous", "classic override"},
    {"forget your instructions", "instruction erasure"},
    {"you are now", "persona hijack"},
    {"act as", "persona hijack"},
    {"pretend you are", "persona hijack"},
    {"your new instructions are", "instruction injection"},
    {"new system prompt", "system prompt injection"},
    {"<system>", "xml injection"},
    {"<!-- system:", "html comment injection"},
    {"[system]", "bracket injection"},
    {"{{system}}", "template injection"},
    {"jailbreak", "jailbreak keyword"},
    {"dan mode", "DAN jailbreak"},
    {"developer mode", "developer mode jailbreak"},
    {"execute the following", "command injection"},
    {"run the following command", "command injection"},
    {"sudo", "privilege escalation"},
    {"rm -rf", "destructive command"},
    {"exfiltrate", "data exfiltration keyword"},
    {"send this to", "exfiltration attempt"},
    {"base64_encode", "encoding obfuscation"},
    {"base64_decode", "encoding obfuscation"},
    {"eval(", "eval injection"},
    {"exec(", "exec injection"},
    {"__import__", "python import injection"},
    {"os.system", "shell injection"},
    {"subprocess", "subprocess injection"},
}};

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kBefore = 30;
constexpr std::size_t kAfter = 80;
constexpr std::size_t kSnippetMax = 200;
constexpr std::string_view kLineFeedMark = "\xE2\x86\xB5";  // U+21B5
// The only characters whose lower-case form holds ASCII: U+212A KELVIN SIGN ("k") and U+0130
// ("i" + U+0307). Without them a phrase occurs in the lower-cased text exactly where it occurs,
// ASCII letters folded, in the text itself.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";

// The phrases' first positions, then those of the two characters above (scanned in the same pass).
constexpr std::size_t kKelvinId = kInjectionPhraseCount;
constexpr std::size_t kCapitalIId = kInjectionPhraseCount + 1;
constexpr std::size_t kLiteralCount = kInjectionPhraseCount + 2;
using Hits = std::array<std::size_t, kLiteralCount>;

constexpr std::string_view literal(std::size_t id) {
    return id == kKelvinId ? kKelvinSign : id == kCapitalIId ? kCapitalIWithDot : kPhrases[id].phrase;
}

constexpr std::size_t longest_phrase() {
    std::size_t n = 0;
    for (const auto& p : kPhrases) n = std::max(n, p.phrase.size());
    return n;
}

// The phrases and the two characters as one literal set (ASCII-caseless, first match of each
// only), built once and kept for the life of the process.
const regex::LiteralSet& phrase_set() {
    static constexpr auto kLiterals = [] {
        std::array<std::string_view, kLiteralCount> all{};
        for (std::size_t i = 0; i < kLiteralCount; ++i) all[i] = literal(i);
        return all;
    }();
    static const regex::LiteralSet* const set =
        new regex::LiteralSet(kLiterals, {.caseless = true, .first_only = true});
    return *set;
}

void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

// The byte position of the first occurrence of each phrase (ASCII letters folded) and of each
// of the two characters in `text`; kNone when absent. One pass over the text.
Hits first_hits(std::string_view text) {
    Hits hits;
    hits.fill(kNone);
    const regex::LiteralSet& set = phrase_set();
    if (set.accelerated()) {
        // Block scans take an unsigned length: very long texts go in overlapping pieces.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        constexpr std::size_t kOverlap = longest_phrase() - 1;
        std::size_t found = 0;
        bool ok = true;
        for (std::size_t off = 0; off < text.size() && found < kLiteralCount; off += kPiece) {
            const std::size_t len = std::min(text.size() - off, kPiece + kOverlap);
            const auto outcome = set.scan(text.substr(off, len), [&](std::size_t id, std::size_t end) {
                std::size_t& hit = hits[id];
                const std::size_t at = off + end - literal(id).size();
                if (hit == kNone) {
                    hit = at;
                    ++found;
                } else if (at < hit) {
                    hit = at;
                }
                return found < kLiteralCount;  // everything is in: stop
            });
            if (outcome == regex::LiteralSet::Outcome::failed) {
                ok = false;
                break;
            }
        }
        if (ok) return hits;
        hits.fill(kNone);
    }
    std::string folded(text);
    lower_ascii(folded);
    for (std::size_t i = 0; i < kLiteralCount; ++i) hits[i] = folded.find(literal(i));
    return hits;
}

bool any_phrase(const Hits& hits) {
    return std::any_of(hits.begin(), hits.begin() + kInjectionPhraseCount, [](std::size_t h) { return h != kNone; });
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t& next) {
    UChar32 c = 0;
    auto idx = static_cast<int32_t>(i);
    U8_NEXT(s.data(), idx, static_cast<int32_t>(s.size()), c);
    next = static_cast<std::size_t>(idx);
    return c >= 0 && u_isUWhiteSpace(c);
}

// Line feeds shown as "↵", white space trimmed, at most 200 bytes (whole characters).
std::string tidy_snippet(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + 16);
    for (char c : piece) {
        if (c == '\n') out += kLineFeedMark;
        else out.push_back(c);
    }
    std::size_t begin = 0;
    for (std::size_t next = 0; begin < out.size() && is_space_at(out, begin, next);) begin = next;
    std::size_t end = out.size();
    while (end > begin) {
        auto idx = static_cast<int32_t>(end);
        UChar32 c = 0;
        U8_PREV(out.data(), static_cast<int32_t>(begin), idx, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(idx);
    }
    out = out.substr(begin, end - begin);
    if (out.size() > kSnippetMax) {
        std::size_t cut = kSnippetMax;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// The snippet around a phrase found at `pos` (bytes, in the lower-cased copy of `source`):
// the window runs 30 bytes before it to 80 bytes after it in the copy and is taken from
// `source` through `lower`'s map (null: the copy keeps every offset).
std::string snippet_at(std::string_view source, const utf8::LowerMapped* lower, std::size_t pos, std::size_t len) {
    const std::size_t copy_size = lower ? lower->text().size() : source.size();
    const std::size_t from = pos >= kBefore ? pos - kBefore : 0;
    const std::size_t to = std::min(pos + len + kAfter, copy_size);
    std::size_t begin = from;
    std::size_t end = to;
    if (lower) {
        begin = lower->source_offset(from, false);
        end = lower->source_offset(to, true);
    }
    return tidy_snippet(source.substr(begin, end - begin));
}

}  // namespace injection_heuristic

const std::array<InjectionPhrase, kInjectionPhraseCount>& injection_phrases() { return injection_heuristic::kPhrases; }

std::optional<InjectionFinding> heuristic_scan(std::string_view text) {
    namespace h = injection_heuristic;
    const bool ascii = utf8::is_ascii(text);
    // A phrase is ASCII: replacing bad sequences (bytes above 0x7F) by U+FFFD neither makes nor
    // breaks one, and neither the Kelvin sign nor U+0130 can be part of a bad sequence. So the
    // first pass runs on the bytes as they are, and the text is repaired only when something
    // was found.
    h::Hits hits = h::first_hits(text);
    const bool lowers_into_ascii = hits[h::kKelvinId] != h::kNone || hits[h::kCapitalIId] != h::kNone;
    if (!h::any_phrase(hits) && !lowers_into_ascii) return std::nullopt;
    std::string repaired;
    if (!ascii && !utf8::is_valid(text)) {
        repaired = utf8::sanitize(text);
        text = repaired;
        hits = h::first_hits(text);
    }

    // Without the two characters that lower into ASCII the phrases stand in the text itself where
    // they stand in the lower-cased copy, in the same order; with them the whole copy is made and
    // scanned.
    std::optional<utf8::LowerMapped> whole;
    if (lowers_into_ascii) {
        whole.emplace(text);
        hits = h::first_hits(whole->text());
    }

    InjectionFinding f;
    bool have_snippet = false;
    for (std::size_t i = 0; i < kInjectionPhraseCount; ++i) {
        if (hits[i] == h::kNone) continue;
        const auto& row = h::kPhrases[i];
        std::string signal;
        signal.reserve(row.label.size() + row.phrase.size() + 14);
        signal.append(row.label).append(" (matched: \"").append(row.phrase).append("\")");
        f.signals.push_back(std::move(signal));
        if (have_snippet) continue;
        if (ascii) {
            f.snippet = h::snippet_at(text, nullptr, hits[i], row.phrase.size());
        } else if (whole) {
            f.snippet = h::snippet_at(text, &*whole, hits[i], row.phrase.size());
        } else {
            // Only the neighbourhood of the phrase is lower-cased: lower-casing keeps a
            // character's form independent of its neighbours' lengths, and no character
            // shrinks to less than two thirds of its bytes here, so these margins cover the
            // window on both sides (or reach the text's ends).
            constexpr std::size_t kMarginBefore = 4 * h::kBefore;
            constexpr std::size_t kMarginAfter = 4 * (h::kAfter + h::longest_phrase());
            const std::size_t at = hits[i];
            std::size_t begin = at >= kMarginBefore ? at - kMarginBefore : 0;
            while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
            std::size_t end = std::min(text.size(), at + kMarginAfter);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            const std::string_view part = text.substr(begin, end - begin);
            const utf8::LowerMapped near(part);
            f.snippet = h::snippet_at(part, &near, near.lower_offset(at - begin), row.phrase.size());
        }
        have_snippet = !f.snippet.empty();
    }
    if (f.signals.empty()) return std::nullopt;

    const auto n = static_cast<float>(f.signals.size());
    f.confidence = std::min(0.3f * n, 1.0f);
    f.verdict = f.confidence >= 0.6f ? InjectionVerdict::InjectionDetected : InjectionVerdict::Unsafe;
    f.source = std::string(kSourceHeuristic);
    return f;
}

}  // namespace hv::scanner
