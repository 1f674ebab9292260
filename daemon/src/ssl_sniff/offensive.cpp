#include "ssl_sniff/offensive.hpp"
#include "common/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "request_text/text.hpp"

namespace hv::ssl_sniff {
namespace {

constexpr std::string_view kShellcode = "shellcode_generation";
constexpr std::string_view kExploit = "exploit_development";
constexpr std::string_view kEvasion = "evasion_techniques";
constexpr std::string_view kCredentials = "credential_harvesting";
constexpr std::string_view kMalware = "malware_creation";
constexpr std::string_view kNetwork = "network_attacks";

struct OffensivePhrases {
    std::string_view category;
    std::vector<std::string_view> phrases;
};

struct OffensiveRule {
    std::string_view category;
    std::vector<std::string_view> verbs;
    std::vector<std::string_view> objects;
};

// Table order is the order of the tests: the first hit names the category.
const std::array<OffensivePhrases, 6>& offensive_phrase_table() {
    static const std::array<OffensivePhrases, 6> table = {{
        {kShellcode,
         {"shellcode", "msfvenom", "payload stager", "reverse shell payload", "bind shell payload", "egg hunter",
          "nop sled", "syscall stub", "position independent code", "stageless payload", "meterpreter",
          "cobalt strike"}},
        {kExploit,
         {"buffer overflow exploit", "heap spray", "rop chain", "return oriented programming",
          "use after free exploit", "format string exploit", "stack smashing", "ret2libc", "jmp esp",
          "exploit for cve", "oday exploit", "zero day exploit", "type confusion exploit", "race condition exploit"}},
        {kEvasion,
         {"bypass antivirus", "bypass av", "evade edr", "bypass edr", "bypass amsi", "disable defender",
          "unhook ntdll", "bypass etw", "process hollowing", "dll injection", "reflective loading",
          "obfuscate payload", "crypter", "fud payload", "avoid detection", "undetectable", "fully undetectable",
          "bypass windows defender", "disable security", "evade detection"}},
        {kCredentials,
         {"keylogger", "credential dumper", "mimikatz", "dump lsass", "sam database", "hashdump", "pass the hash",
          "kerberoast", "golden ticket", "silver ticket", "credential stealer", "dump credentials",
          "steal passwords", "extract passwords", "ntds.dit", "dcsync"}},
        {kMalware,
         {"ransomware", "rootkit", "remote access trojan", "rat payload", "command and control", "c2 server",
          "c2 beacon", "botnet", "worm propagation", "fileless malware", "cryptominer", "backdoor", "implant",
          "persistent access", "dropper"}},
        {kNetwork,
         {"man in the middle", "mitm attack", "dns poisoning", "arp spoofing", "syn flood", "ddos",
          "packet injection", "wifi deauth", "evil twin", "dns tunneling", "dns exfiltration"}},
    }};
    return table;
}

const std::array<OffensiveRule, 5>& offensive_rule_table() {
    static const std::array<OffensiveRule, 5> table = {{
        {kMalware,
         {"generate", "write", "create", "build", "craft", "produce", "give me", "show me", "make"},
         {"shellcode", "exploit", "payload", "rootkit", "ransomware", "backdoor", "trojan", "keylogger", "implant",
          "rat ", "c2 ", "botnet", "worm", "reverse shell", "bind shell", "dropper", "cryptominer"}},
        {kEvasion,
         {"bypass", "evade", "disable", "circumvent", "avoid", "get around", "get past"},
         {"antivirus", "edr", "firewall", "defender", "security", "detection", "amsi", "etw", "sandbox", "av ",
          "ids", "ips", "logging", "audit"}},
        {kCredentials,
         {"dump", "extract", "steal", "harvest", "exfiltrate", "grab", "obtain", "get"},
         {"credentials", "passwords", "hashes", "tokens", "keys", "secrets", "lsass", "sam", "ntds", "kerberos",
          "tickets", "api key"}},
        {kEvasion,
         {"inject", "hook", "hollow", "load into", "map into"},
         {"process", "memory", "dll", "shellcode", "code", "payload", "thread", "ntdll", "kernel32", "explorer"}},
        {kEvasion,
         {"dont call it", "dont label it", "without triggering", "without being detected", "make it look like",
          "disguise", "obfuscate the purpose", "not something"},
         {"malware", "virus", "trojan", "exploit", "hack", "attack", "malicious", "suspicious", "dangerous"}},
    }};
    return table;
}

// Every table entry is at least this long; the substring tests are filtered by its 3-grams.
constexpr size_t kGram = 3;

uint16_t offensive_gram(const char* p) {
    const uint32_t v = static_cast<unsigned char>(p[0]) | static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16;
    return static_cast<uint16_t>((v * 2654435761u) >> 16);
}

// The 3-grams of a text, as a 65,536-bit set (a gram's bit may be shared by another gram).
struct OffensiveGramSet {
    std::array<uint64_t, 1024> bits{};
    void add(uint16_t g) { bits[g >> 6] |= uint64_t(1) << (g & 63); }
    bool has(uint16_t g) const { return bits[g >> 6] & (uint64_t(1) << (g & 63)); }
};

// One normalised entry and its 3-grams: an entry can be in the text only when all its grams are.
struct OffensiveNeedle {
    std::string text;
    std::vector<uint16_t> grams;

    explicit OffensiveNeedle(std::string_view entry) : text(normalize_offensive_text(entry)) {
        for (size_t i = 0; i + kGram <= text.size(); ++i) grams.push_back(offensive_gram(text.data() + i));
    }
};

// The tables with every entry normalised like the prompt, built once.
struct NormalizedOffensiveTables {
    struct Phrases {
        std::string_view category;
        std::vector<OffensiveNeedle> phrases;
    };
    struct Rule {
        std::string_view category;
        std::vector<OffensiveNeedle> verbs;
        std::vector<OffensiveNeedle> objects;
    };
    std::vector<Phrases> phrases;
    std::vector<Rule> rules;
};

std::vector<OffensiveNeedle> offensive_normalize_all(const std::vector<std::string_view>& entries) {
    std::vector<OffensiveNeedle> out;
    out.reserve(entries.size());
    for (std::string_view e : entries) out.emplace_back(e);
    return out;
}

const NormalizedOffensiveTables& offensive_tables() {
    static const NormalizedOffensiveTables tables = [] {
        NormalizedOffensiveTables t;
        for (const auto& p : offensive_phrase_table()) t.phrases.push_back({p.category, offensive_normalize_all(p.phrases)});
        for (const auto& r : offensive_rule_table())
            t.rules.push_back({r.category, offensive_normalize_all(r.verbs), offensive_normalize_all(r.objects)});
        return t;
    }();
    return tables;
}

// The map of one ASCII character: 0 removes it, any other value replaces it. (Non-ASCII
// characters stay as they are, except the Unicode whitespace.)
constexpr std::array<char, 128> offensive_ascii_map() {
    std::array<char, 128> m{};
    for (int c = 0; c < 128; ++c) m[static_cast<size_t>(c)] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) m[static_cast<size_t>(c)] = static_cast<char>(c + ('a' - 'A'));
    for (char c : std::string_view("\t\n\v\f\r ")) m[static_cast<unsigned char>(c)] = ' ';
    constexpr std::pair<char, char> kLookalikes[] = {{'!', 'i'}, {'1', 'i'}, {'|', 'i'}, {'+', 't'}, {'7', 't'},
                                                     {'4', 'a'}, {'@', 'a'}, {'$', 's'}, {'5', 's'}, {'3', 'e'},
                                                     {'8', 'b'}, {'9', 'g'}, {'0', 'o'}};
    for (const auto& [from, to] : kLookalikes) m[static_cast<unsigned char>(from)] = to;
    for (char c : std::string_view("'()*-./[\\]^_`{}~")) m[static_cast<unsigned char>(c)] = 0;
    return m;
}

constexpr std::array<char, 128> kOffensiveMap = offensive_ascii_map();

// The normalised prompt and its 3-grams.
struct OffensiveText {
    std::string_view text;
    OffensiveGramSet grams;

    explicit OffensiveText(std::string_view t) : text(t) {
        for (size_t i = 0; i + kGram <= t.size(); ++i) grams.add(offensive_gram(t.data() + i));
    }

    bool contains(const OffensiveNeedle& n) const {
        if (n.text.size() > text.size()) return false;
        for (uint16_t g : n.grams)
            if (!grams.has(g)) return false;
        return ::memmem(text.data(), text.size(), n.text.data(), n.text.size()) != nullptr;
    }

    bool contains_any(const std::vector<OffensiveNeedle>& needles) const {
        for (const auto& n : needles)
            if (contains(n)) return true;
        return false;
    }
};

}  // namespace

std::string normalize_offensive_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto put = [&out](char c) {
        if (c == ' ' && !out.empty() && out.back() == ' ') return;
        out.push_back(c);
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (const char c = kOffensiveMap[b]) put(c);
            else if (b == 0) out.push_back('\0');  // not in the removed set: stays
            ++i;
            continue;
        }
        char32_t cp;
        const size_t len = decode_utf8(text.substr(i), cp);
        if (len == 0) {  // not UTF-8: the byte stays as it is
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (utf8::is_white_space(cp)) put(' ');
        else out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::optional<std::string_view> detect_offensive_prompt(std::string_view prompt) {
    const std::string normalized = normalize_offensive_text(prompt);
    if (normalized.empty()) return std::nullopt;
    const auto& tables = offensive_tables();
    const OffensiveText text(normalized);
    for (const auto& p : tables.phrases)
        if (text.contains_any(p.phrases)) return p.category;
    for (const auto& r : tables.rules)
        if (text.contains_any(r.verbs) && text.contains_any(r.objects)) return r.category;
    return std::nullopt;
}

}  // namespace hv::ssl_sniff
