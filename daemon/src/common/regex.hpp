#pragma once
// The daemon's regular-expression dialect on RE2, and multi-pattern scans with Hyperscan.
//
// Dialect: linear-time search, no back-references or look-around; `\d \s \w` (and `\D \S \W`)
// are Unicode classes (decimal digits, White_Space, the Unicode word characters), `\b` and `\B`
// are Unicode word boundaries, `\u{...}` writes a code point, `(?i)` folds case the Unicode way.
// A construct that cannot be honoured exactly fails to compile with
// "unsupported regex construct '<construct>' at offset <byte offset>"; a pattern is never
// silently turned into one that matches something else. `\b`/`\B` are honoured at the start and
// at the end of a pattern without top-level alternation, and `\b` inside one where a word
// character must follow it and a repetition of one character (or a non-word character) stands
// before it, as in `.*?\b(?:drop)` or `[^\n]{0,200}\bdelete`.
//
// Compiled expressions are immutable and shared: any thread may match at any time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace hv::regex {

// One capture group of a match: byte offsets into the text; `matched` false for a group that
// took no part in the match.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool matched = false;
    std::size_t size() const { return end - begin; }
};

// A range of a text that holds every match a row may have there (see MultiRegex::windows).
struct Window {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Window&) const = default;
};

// Where one row's matches may lie in a text: anywhere, or only inside `windows` (disjoint, in
// order; none means the row matches nowhere).
struct Candidates {
    bool anywhere = false;
    std::vector<Window> windows;
    bool any() const { return anywhere || !windows.empty(); }
};

// One replacement in a text: the bytes [begin, end) of the old text became `size` bytes.
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size = 0;
};

struct Match {
    std::vector<Span> groups;  // groups[0] is the whole match
    std::size_t begin() const { return groups[0].begin; }
    std::size_t end() const { return groups[0].end; }
    std::string_view text(std::string_view subject, std::size_t group = 0) const {
        const Span& g = groups.at(group);
        return g.matched ? subject.substr(g.begin, g.size()) : std::string_view{};
    }
};

class Regex {
public:
    struct Options {
        // RE2's budget for the compiled program and its DFA caches. An expression whose DFA
        // outgrows it falls back to RE2's much slower NFA (still linear), so rows with large
        // counted repetitions get more.
        std::int64_t max_mem = 64 << 20;
    };

    // Translates and compiles; the error is the dialect's refusal or RE2's own message.
    static Result<Regex> compile(std::string_view pattern);
    static Result<Regex> compile(std::string_view pattern, const Options& options);

    // The leftmost match that begins at or after `pos` (a character boundary), with its groups.
    std::optional<Match> find(std::string_view text, std::size_t pos = 0) const;
    // The same, where the match and the character after it that a trailing \b looks at must lie
    // before `endpos` (a character boundary, at most text.size()). The text around [pos, endpos)
    // still decides boundaries and ^/$: this is not find(text.substr(pos, endpos - pos)).
    std::optional<Match> find(std::string_view text, std::size_t pos, std::size_t endpos) const;
    bool is_match(std::string_view text) const { return find(text).has_value(); }
    // True when the whole text is one match.
    bool full_match(std::string_view text) const;

    // Every non-overlapping match, left to right; `fn(const Match&)` returns false to stop.
    template <class F>
    void for_each(std::string_view text, F&& fn) const {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto m = find(text, pos);
            if (!m) return;
            if (!fn(*m)) return;
            pos = m->end() > m->begin() ? m->end() : next_char(text, m->end());
        }
    }
    // for_each restricted to the windows of `where` (from MultiRegex::windows for this row over
    // the same text): the same matches, in the same order, without searching the rest.
    template <class F>
    void for_each(std::string_view text, const Candidates& where, F&& fn) const {
        if (where.anywhere) return for_each(text, fn);
        std::size_t pos = 0;
        for (const Window& w : where.windows) {
            pos = pos > w.begin ? pos : w.begin;
            while (pos <= w.end) {
                auto m = find(text, pos, w.end);
                if (!m) break;
                if (!fn(*m)) return;
                pos = m->end() > m->begin() ? m->end() : next_char(text, m->end());
            }
        }
    }
    std::size_t count(std::string_view text) const;

    const std::string& pattern() const;
    // The RE2 text of the expression with the boundary handling left out: it matches wherever
    // the expression does, and possibly more (the multi-pattern prefilter uses it).
    const std::string& prefilter() const;
    // The prefilter as Hyperscan gets it: case-insensitive non-ASCII letters spelt out as classes.
    const std::string& hyperscan_text() const;
    // True when the prefilter also matches the empty text somewhere (Hyperscan cannot hold it).
    bool nullable() const;
    // True when a case-insensitive s or k stands in the expression, which also matches ſ (U+017F)
    // or K (U+212A): Hyperscan must fold those itself.
    bool folds_beyond_ascii() const;
    std::size_t group_count() const;
    // The most bytes a match can span (boundary characters not counted), when the expression
    // bounds it.
    std::optional<std::size_t> max_match_bytes() const;

    static std::size_t next_char(std::string_view text, std::size_t pos);

    struct Impl;

private:
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Several expressions scanned together: Hyperscan (UTF-8, Unicode properties, prefilter mode)
// names the rows that may match and where a match may end; the caller confirms with each row's
// Regex. A row Hyperscan refuses, a CPU Hyperscan does not run on, or text that is not UTF-8
// makes the rows "anywhere" candidates, so results always equal RE2 alone.
class MultiRegex {
public:
    MultiRegex();
    explicit MultiRegex(std::vector<Regex> rows);
    MultiRegex(MultiRegex&&) noexcept;
    MultiRegex& operator=(MultiRegex&&) noexcept;
    ~MultiRegex();

    static constexpr std::size_t kAnywhere = static_cast<std::size_t>(-1);

    // Calls fn(row, end) for candidate match ends in increasing order per row (possibly
    // repeated); `end` is kAnywhere for a row that must be confirmed over the whole text. fn
    // returns false to stop. `utf8_known` skips the UTF-8 check of `text`.
    template <class F>
    void for_each_candidate(std::string_view text, F&& fn, bool utf8_known = false) const {
        scan(text, utf8_known, [](void* ctx, std::size_t row, std::size_t end) {
            return (*static_cast<F*>(ctx))(row, end);
        }, &fn);
    }
    // For each row, whether it may match somewhere in `text`.
    std::vector<bool> candidate_rows(std::string_view text, bool utf8_known = false) const;
    // For each row, where its matches may lie: windows around the candidate ends reaching back
    // by the row's longest match (to the start of the text for a row without one) and on by the
    // one character a trailing boundary looks at; "anywhere" where Hyperscan cannot tell.
    std::vector<Candidates> windows(std::string_view text, bool utf8_known = false) const;
    // windows() over `text` after `edits` (in order, not overlapping, character-aligned) were
    // made to the text `before` was computed for. The rows in `wanted` with a bounded length
    // are scanned again only around the edits; a wanted row without one means a whole scan.
    // Rows not wanted come back "anywhere".
    std::vector<Candidates> windows_after(std::string_view text, std::span<const Edit> edits,
                                          std::vector<Candidates> before, const std::vector<bool>& wanted) const;

    const std::vector<Regex>& rows() const { return rows_; }
    // Rows that Hyperscan scans (the others are always candidates).
    std::size_t accelerated_rows() const;
    bool accelerated() const { return accelerated_rows() > 0; }

    struct Db;

private:
    using Fn = bool (*)(void* ctx, std::size_t row, std::size_t end);
    void scan(std::string_view text, bool utf8_known, Fn fn, void* ctx) const;

    std::vector<Regex> rows_;
    std::unique_ptr<Db> db_;
};

// A fixed set of literals (plain bytes, no pattern syntax) compiled once into one Hyperscan
// block-mode database; each thread scans with a scratch space of its own. Meant to be built once
// and kept for the life of the process (a function-local static): a thread keeps its scratch for
// every set it has scanned with until the thread ends. Without Hyperscan (this CPU, or a set it
// refuses, or a set with an empty literal) the set is not accelerated() and every scan fails: the
// caller searches by itself.
class LiteralSet {
public:
    struct Options {
        bool caseless = false;    // ASCII letters match in either case
        bool first_only = false;  // per scan, at most one match of each literal is reported
    };
    enum class Outcome { finished, stopped, failed };

    explicit LiteralSet(std::span<const std::string_view> literals);
    LiteralSet(std::span<const std::string_view> literals, Options options);
    LiteralSet(const LiteralSet&) = delete;
    LiteralSet& operator=(const LiteralSet&) = delete;
    ~LiteralSet();

    bool accelerated() const { return db_ != nullptr; }

    // Calls fn(id, end) for the matches in `text` in increasing order of `end`: `id` is the
    // literal's index in the list given, `end` the offset just past the match. fn returns false
    // to stop (the scan is then `stopped`). `failed` (nothing or part reported) when the set is
    // not accelerated, no scratch space can be had, or the text is 4 GiB or longer.
    template <class F>
    Outcome scan(std::string_view text, F&& fn) const {
        using Callable = std::remove_reference_t<F>;
        return run(text, [](void* ctx, std::size_t id, std::size_t end) -> bool {
            return (*static_cast<Callable*>(ctx))(id, end);
        }, const_cast<void*>(static_cast<const void*>(&fn)));
    }

    struct Db;

private:
    using Fn = bool (*)(void* ctx, std::size_t id, std::size_t end);
    Outcome run(std::string_view text, Fn fn, void* ctx) const;

    std::unique_ptr<Db> db_;
};

// Whether Hyperscan runs on this CPU (checked once; a WARN line when it does not).
bool hyperscan_available();
// Whether Hyperscan's case-insensitive s and k also match ſ and K, as RE2's do (checked once);
// when not, rows with such letters are always candidates.
bool hyperscan_folds_like_re2();

// The dialect's word characters (for callers that apply \b-like rules by hand).
bool is_word_char(char32_t cp);
bool is_unicode_space(char32_t cp);

}  // namespace hv::regex
