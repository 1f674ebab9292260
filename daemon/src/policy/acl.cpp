#include "policy/acl.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>

namespace hv::policy {

namespace {

constexpr std::size_t kStackWords = 64;  // state sets of patterns up to 4,095 tokens live on the stack

// One character of `s` at `i`, advancing `i`. A byte that does not start a well-formed sequence
// stands for itself (above the Unicode range), so any input is matched byte for byte.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    }
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0x110000 + b0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0x110000 + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// The value as the matcher reads it: HOME's text in place of a leading "~", then the rest.
struct TextCursor {
    std::string_view parts[2];
    int part = 0;
    std::size_t pos = 0;

    bool at_end() {
        while (part < 2 && pos >= parts[part].size()) {
            ++part;
            pos = 0;
        }
        return part >= 2;
    }
    char32_t next() { return next_char(parts[part], pos); }
    // Consumes `lit` when the text continues with exactly these bytes.
    bool eat(std::string_view lit) {
        while (!lit.empty()) {
            if (at_end()) return false;
            std::string_view here = parts[part].substr(pos);
            const std::size_t n = std::min(here.size(), lit.size());
            if (here.substr(0, n) != lit.substr(0, n)) return false;
            pos += n;
            lit.remove_prefix(n);
        }
        return true;
    }
};

const char* home_dir() {
    const char* h = std::getenv("HOME");
    return h;
}

class StateSet {
public:
    explicit StateSet(std::size_t states) : words_((states + 63) / 64) {
        if (words_ > kStackWords) {
            heap_.assign(2 * words_, 0);
            cur_ = heap_.data();
            nxt_ = heap_.data() + words_;
        } else {
            cur_ = stack_.data();
            nxt_ = stack_.data() + kStackWords;
            std::fill(cur_, cur_ + words_, 0);
        }
    }
    std::uint64_t* cur() { return cur_; }
    std::uint64_t* nxt() { return nxt_; }
    std::size_t words() const { return words_; }
    void swap() { std::swap(cur_, nxt_); }

private:
    std::size_t words_;
    std::array<std::uint64_t, 2 * kStackWords> stack_;
    std::vector<std::uint64_t> heap_;
    std::uint64_t* cur_;
    std::uint64_t* nxt_;
};

inline void set_bit(std::uint64_t* s, std::size_t i) { s[i >> 6] |= std::uint64_t{1} << (i & 63); }
inline bool test_bit(const std::uint64_t* s, std::size_t i) { return (s[i >> 6] >> (i & 63)) & 1; }

using Token = Glob::Token;
using Kind = Glob::Token::Kind;

// Adds the states reached without reading a character: past every star, and past "?" when the
// text is used up.
void close(std::uint64_t* s, std::size_t words, std::span<const Token> tokens, bool at_end) {
    const std::size_t n = tokens.size();
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t m = s[w];
        while (m) {
            const int b = std::countr_zero(m);
            const std::size_t i = w * 64 + static_cast<std::size_t>(b);
            if (i < n) {
                const Kind k = tokens[i].kind;
                if (k == Kind::Star || k == Kind::AnyRun || (at_end && k == Kind::One)) {
                    set_bit(s, i + 1);
                    if (b < 63) m |= std::uint64_t{1} << (b + 1);
                }
            }
            m &= m - 1;
        }
    }
}

// Runs the tokens over the rest of the text as a set of pattern positions: one pass over the
// text, each step touching each position at most once.
bool run_tokens(std::span<const Token> tokens, TextCursor& text) {
    const std::size_t n = tokens.size();
    if (n == 0) return text.at_end();
    // A trailing "**" accepts whatever follows once it is reached.
    const bool tail_any = tokens[n - 1].kind == Kind::AnyRun;
    StateSet set(n + 1);
    const std::size_t words = set.words();
    set_bit(set.cur(), 0);
    close(set.cur(), words, tokens, text.at_end());
    for (;;) {
        std::uint64_t* cur = set.cur();
        if (tail_any && test_bit(cur, n - 1)) return true;
        if (text.at_end()) return test_bit(cur, n);
        const char32_t c = text.next();
        std::uint64_t* nxt = set.nxt();
        std::fill(nxt, nxt + words, 0);
        bool any = false;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t m = cur[w];
            while (m) {
                const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
                m &= m - 1;
                if (i >= n) continue;
                const Token& t = tokens[i];
                switch (t.kind) {
                    case Kind::Char:
                        if (t.ch == c) set_bit(nxt, i + 1), any = true;
                        break;
                    case Kind::One:
                        set_bit(nxt, i + 1), any = true;
                        break;
                    case Kind::Star:
                        if (c != U'/') set_bit(nxt, i), any = true;
                        break;
                    case Kind::AnyRun:
                        set_bit(nxt, i), any = true;
                        break;
                }
            }
        }
        if (!any) return false;
        close(nxt, words, tokens, text.at_end());
        set.swap();
    }
}

}  // namespace

Glob::Glob(std::string pattern) : text_(std::move(pattern)) {
    std::string_view p = text_;
    if (p.starts_with('~')) {
        tilde_ = true;
        p.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < p.size() && p[i] != '*' && p[i] != '?') ++i;
    literal_prefix_ = std::string(p.substr(0, i));
    while (i < p.size()) {
        if (p[i] == '*') {
            if (i + 1 < p.size() && p[i + 1] == '*') {
                tokens_.push_back({Token::Kind::AnyRun});
                i += 2;
            } else {
                tokens_.push_back({Token::Kind::Star});
                ++i;
            }
        } else if (p[i] == '?') {
            tokens_.push_back({Token::Kind::One});
            ++i;
        } else {
            tokens_.push_back({Token::Kind::Char, next_char(p, i)});
        }
    }
}

bool Glob::matches(std::string_view value) const { return matches(value, home_dir()); }

bool Glob::matches(std::string_view value, const char* home) const {
    TextCursor text;
    if (home && value.starts_with('~')) {
        text.parts[0] = home;
        text.parts[1] = value.substr(1);
    } else {
        text.parts[0] = value;
    }
    if (tilde_ && !text.eat(home ? std::string_view(home) : std::string_view("~"))) return false;
    if (!text.eat(literal_prefix_)) return false;
    return run_tokens(tokens_, text);
}

bool Glob::matches_plain(std::string_view value) const {
    TextCursor text;
    text.parts[0] = value;
    if (tilde_ && !text.eat("~")) return false;
    if (!text.eat(literal_prefix_)) return false;
    return run_tokens(tokens_, text);
}

bool glob_match_inner(std::string_view pattern, std::string_view text) {
    return Glob(std::string(pattern)).matches_plain(text);
}

bool glob_match_any(std::span<const Glob> patterns, std::string_view value) {
    if (patterns.empty()) return false;
    const char* home = home_dir();
    for (const auto& g : patterns)
        if (g.matches(value, home)) return true;
    return false;
}

bool glob_match_any(std::span<const std::string> patterns, std::string_view value) {
    for (const auto& p : patterns)
        if (Glob(p).matches(value)) return true;
    return false;
}

PatternList::PatternList(std::initializer_list<std::string> patterns) {
    for (const auto& p : patterns) globs_.emplace_back(p);
}

std::vector<std::string> PatternList::texts() const {
    std::vector<std::string> out;
    out.reserve(globs_.size());
    for (const auto& g : globs_) out.push_back(g.text());
    return out;
}

bool PatternList::add_unique(std::string_view pattern) {
    for (const auto& g : globs_)
        if (g.text() == pattern) return false;
    globs_.emplace_back(std::string(pattern));
    return true;
}

std::size_t PatternList::remove_exact(std::string_view pattern) {
    return std::erase_if(globs_, [&](const Glob& g) { return g.text() == pattern; });
}

namespace {

enum class KindGroup { File, Process, Network, None };

KindGroup group_of(EventKind k) {
    switch (k) {
        case EventKind::FileOpen:
        case EventKind::FileCreate:
        case EventKind::FileDelete:
        case EventKind::FileRename:
        case EventKind::FileWrite:
            return KindGroup::File;
        case EventKind::ProcessExec:
        case EventKind::ProcessFork:
            return KindGroup::Process;
        case EventKind::NetworkConnect:
        case EventKind::NetworkSend:
        case EventKind::NetworkRecv:
        case EventKind::DnsQuery:
            return KindGroup::Network;
        default:
            return KindGroup::None;
    }
}

std::string violation(std::string_view code_and_head, std::string_view target, std::string_view middle,
                      std::string_view skill) {
    std::string out;
    out.reserve(code_and_head.size() + target.size() + middle.size() + skill.size() + 2);
    out.append(code_and_head).append(target).append(middle).append(skill).push_back('\'');
    return out;
}

}  // namespace

std::optional<std::string> AclEngine::evaluate(const SecurityEvent& event) const {
    std::shared_lock lk(mu_);
    auto it = policies_.find(std::string_view(event.process));
    if (it == policies_.end()) return std::nullopt;
    const SkillPolicy& p = it->second;
    const std::string& t = event.target;
    switch (group_of(event.kind)) {
        case KindGroup::File:
            if (p.files.deny.matches(t)) return violation("[ACL-101] File '", t, "' is in deny list for skill '", p.skill);
            if (event.kind == EventKind::FileOpen) return std::nullopt;
            if (p.files.write.empty() || p.files.write.matches(t)) return std::nullopt;
            return violation("[ACL-102] File write to '", t, "' not in write allowlist for skill '", p.skill);
        case KindGroup::Network:
            if (p.network.deny.matches(t)) return violation("[ACL-201] Network target '", t, "' is denied for skill '", p.skill);
            if (p.network.allow.empty() || p.network.allow.matches(t)) return std::nullopt;
            return violation("[ACL-202] Network target '", t, "' not in allowlist for skill '", p.skill);
        case KindGroup::Process:
            if (p.process.deny.matches(t)) return violation("[ACL-301] Process '", t, "' is denied for skill '", p.skill);
            if (p.process.spawn.empty() || p.process.spawn.matches(t)) return std::nullopt;
            return violation("[ACL-302] Process spawn '", t, "' not in allowlist for skill '", p.skill);
        case KindGroup::None:
            return std::nullopt;
    }
    return std::nullopt;
}

bool AclEngine::enforce() const {
    std::shared_lock lk(mu_);
    return enforce_;
}

void AclEngine::set_enforce(bool on) {
    std::unique_lock lk(mu_);
    enforce_ = on;
}

std::size_t AclEngine::policy_count() const {
    std::shared_lock lk(mu_);
    return policies_.size();
}

void AclEngine::block_file(std::string_view path) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.files.deny.add_unique(path);
}
void AclEngine::block_domain(std::string_view target) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.network.deny.add_unique(target);
}
void AclEngine::block_process(std::string_view process) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.process.deny.add_unique(process);
}
void AclEngine::unblock_file(std::string_view path) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.files.deny.remove_exact(path);
}
void AclEngine::unblock_domain(std::string_view target) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.network.deny.remove_exact(target);
}
void AclEngine::unblock_process(std::string_view process) {
    std::unique_lock lk(mu_);
    for (auto& [name, p] : policies_) p.process.deny.remove_exact(process);
}

void AclEngine::insert_policy(std::string name, SkillPolicy policy) {
    std::unique_lock lk(mu_);
    policies_.insert_or_assign(std::move(name), std::move(policy));
}

}  // namespace hv::policy
