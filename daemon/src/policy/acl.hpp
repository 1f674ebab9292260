#pragma once
// The skill access-control list: per skill or process name, which files it may write and must
// not touch, which network targets and which processes it may and must not reach. The engine
// only answers; the caller records a violation and decides what to do with it.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"

namespace hv::policy {

// One glob pattern, parsed once. "?" takes one character (none at the end of the text), "*" a run
// of characters without "/", "**" any run including "/"; everything else matches itself, on whole
// UTF-8 characters. No escapes, classes or alternation. A leading "~" of the pattern, and of the
// value, stands for HOME when HOME is set (HOME's own text is taken literally).
class Glob {
public:
    explicit Glob(std::string pattern);

    const std::string& text() const { return text_; }
    // The whole value matches; "~" expanded in both. Allocates nothing for patterns of up to
    // 4,096 characters. Time is bounded by pattern length × value length.
    bool matches(std::string_view value) const;
    // The same with HOME already read (nullptr: unset), for callers that test many patterns.
    bool matches(std::string_view value, const char* home) const;
    // The pattern against the text as they are, without "~" expansion.
    bool matches_plain(std::string_view text) const;

    struct Token {
        enum class Kind : uint8_t { Char, One, Star, AnyRun };
        Kind kind;
        char32_t ch = 0;
    };

private:
    std::string text_;
    bool tilde_ = false;             // the pattern starts with "~"
    std::string literal_prefix_;     // bytes before the first wildcard, after a leading "~"
    std::vector<Token> tokens_;      // everything after the literal prefix
};

// The glob of `pattern` against the whole `text`, without "~" expansion.
bool glob_match_inner(std::string_view pattern, std::string_view text);
// True when at least one pattern matches the value ("~" expanded in both).
bool glob_match_any(std::span<const Glob> patterns, std::string_view value);
bool glob_match_any(std::span<const std::string> patterns, std::string_view value);

// An ordered list of glob patterns, each parsed when it is added.
class PatternList {
public:
    PatternList() = default;
    PatternList(std::initializer_list<std::string> patterns);

    bool empty() const { return globs_.empty(); }
    std::size_t size() const { return globs_.size(); }
    std::span<const Glob> globs() const { return globs_; }
    std::vector<std::string> texts() const;
    bool matches(std::string_view value) const { return glob_match_any(std::span<const Glob>(globs_), value); }

    // Appends the pattern, also when an equal entry is there.
    void append(std::string pattern) { globs_.emplace_back(std::move(pattern)); }
    // Appends the pattern unless an entry equals it exactly; false when it was already there.
    bool add_unique(std::string_view pattern);
    // Removes every entry equal to the pattern; the number removed.
    std::size_t remove_exact(std::string_view pattern);

private:
    std::vector<Glob> globs_;
};

struct FileRules {
    PatternList read;  // part of the policy, consulted by no check
    PatternList write;
    PatternList deny;
};
struct NetworkRules {
    PatternList allow;
    PatternList deny;
};
struct ProcessRules {
    PatternList spawn;
    PatternList deny;
};
struct SkillPolicy {
    std::string skill;
    std::string author;
    FileRules files;
    NetworkRules network;
    ProcessRules process;
};

// The engine with its policy table and enforce switch behind one reader-writer lock; every
// member function takes that lock itself (shared for reads, exclusive for changes).
class AclEngine {
public:
    using Policies = std::map<std::string, SkillPolicy, std::less<>>;

    explicit AclEngine(bool enforce) : enforce_(enforce) {}

    // The violation text of the event against the policy named by its `process`, or none.
    std::optional<std::string> evaluate(const SecurityEvent& event) const;

    bool enforce() const;
    void set_enforce(bool on);
    std::size_t policy_count() const;

    // Adds the pattern to the file, network or process deny list of every policy that does not
    // hold exactly it yet. Nothing changes with an empty table.
    void block_file(std::string_view path);
    void block_domain(std::string_view target);
    void block_process(std::string_view process);
    // Removes every entry equal to the text (exact, case-sensitive) from that deny list of every policy.
    void unblock_file(std::string_view path);
    void unblock_domain(std::string_view target);
    void unblock_process(std::string_view process);

    // Runs `f(policies, enforce)` under the read lock (display and export).
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(mu_);
        return f(static_cast<const Policies&>(policies_), enforce_);
    }

    // Tests and benchmarks only: no operation of the daemon adds a policy.
    void insert_policy(std::string name, SkillPolicy policy);

private:
    mutable std::shared_mutex mu_;
    Policies policies_;
    bool enforce_;
};

}  // namespace hv::policy

namespace hv::json {
template <>
struct Codec<hv::policy::PatternList> {
    static void write(Writer& w, const hv::policy::PatternList& list) {
        w.begin_array();
        for (const auto& g : list.globs()) {
            w.element();
            w.string(g.text());
        }
        w.end_array();
    }
    static bool read(Reader& r, hv::policy::PatternList& list) {
        std::vector<std::string> texts;
        if (!Codec<std::vector<std::string>>::read(r, texts)) return false;
        list = hv::policy::PatternList();
        for (auto& t : texts) list.append(std::move(t));
        return true;
    }
};
template <>
struct Record<hv::policy::FileRules> {
    using T = hv::policy::FileRules;
    static constexpr std::string_view name = "FileRules";
    static constexpr auto fields = std::make_tuple(field("read", &T::read), field("write", &T::write), field("deny", &T::deny));
};
template <>
struct Record<hv::policy::NetworkRules> {
    using T = hv::policy::NetworkRules;
    static constexpr std::string_view name = "NetworkRules";
    static constexpr auto fields = std::make_tuple(field("allow", &T::allow), field("deny", &T::deny));
};
template <>
struct Record<hv::policy::ProcessRules> {
    using T = hv::policy::ProcessRules;
    static constexpr std::string_view name = "ProcessRules";
    static constexpr auto fields = std::make_tuple(field("spawn", &T::spawn), field("deny", &T::deny));
};
template <>
struct Record<hv::policy::SkillPolicy> {
    using T = hv::policy::SkillPolicy;
    static constexpr std::string_view name = "SkillPolicy";
    static constexpr auto fields = std::make_tuple(field("skill", &T::skill), field("author", &T::author),
                                                   field("files", &T::files), field("network", &T::network),
                                                   field("process", &T::process));
};
}  // namespace hv::json
