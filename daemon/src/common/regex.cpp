#include "common/regex.hpp"

#include <hs/hs.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace hv::regex {
namespace {

constexpr std::string_view kUnsupported = "unsupported regex construct '";
constexpr std::string_view kHyperscanUnavailable =
    "Hyperscan does not run on this CPU: multi-pattern scans use RE2 alone";

[[nodiscard]] std::unexpected<Error> unsupported(std::string_view construct, std::size_t offset) {
    return fail(std::string(kUnsupported) + std::string(construct) + "' at offset " + std::to_string(offset));
}

icu::UnicodeSet make_set(const char* pattern) {
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeSet s(icu::UnicodeString(pattern, -1, US_INV), st);
    if (U_FAILURE(st)) std::abort();  // fixed patterns: a failure is a build fault
    s.remove(0xD800, 0xDFFF);

    return s;
}

struct Classes {
    icu::UnicodeSet digit = make_set("[:Nd:]");
    icu::UnicodeSet space = make_set("[:White_Space:]");
    icu::UnicodeSet word = make_set("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    std::array<bool, 128> ascii_word{};
    Classes() {
        for (int c = 0; c < 128; ++c) ascii_word[c] = word.contains(c);
    }
};

const Classes& classes() {
    static const Classes c;
    return c;
}

bool word_at(char32_t cp) {
    const Classes& c = classes();
    return cp < 128 ? c.ascii_word[cp] : c.word.contains(static_cast<UChar32>(cp));
}

// ---- the pattern tree ---------------------------------------------------------------------

struct Node {
    enum Kind { Empty, Lit, Class, Dot, Group, Concat, Alt, Repeat, Assert, Flags } kind = Empty;
    UChar32 cp = 0;
    icu::UnicodeSet set;
    std::vector<Node> kids;
    int min = 0, max = -1;
    bool lazy = false;
    bool ci = false;    // case-insensitive where the node stands
    bool dotall = false;
    std::string text;   // Group prefix, Assert text, Flags text
    std::size_t offset = 0;
};

class Parser {
public:
    explicit Parser(std::string_view p) : p_(p) {}

    Result<Node> parse() {
        auto n = alt();
        if (!n) return n;
        if (i_ < p_.size()) return fail("unmatched ')' at offset " + std::to_string(i_));
        return n;
    }

private:
    bool eof() const { return i_ >= p_.size(); }
    char peek() const { return p_[i_]; }

    UChar32 next_cp() {
        UChar32 c;
        int32_t i = static_cast<int32_t>(i_);
        U8_NEXT(reinterpret_cast<const uint8_t*>(p_.data()), i, static_cast<int32_t>(p_.size()), c);
        i_ = static_cast<std::size_t>(i);
        return c;
    }

    Result<Node> alt() {
        Node a;
        a.kind = Node::Alt;
        a.offset = i_;
        const bool ci = ci_, dotall = dotall_;
        for (;;) {
            auto c = concat();
            if (!c) return c;
            a.kids.push_back(std::move(*c));
            if (!eof() && peek() == '|') {
                ++i_;
                continue;
            }
            break;
        }
        ci_ = ci, dotall_ = dotall;
        return a;
    }

    Result<Node> concat() {
        Node c;
        c.kind = Node::Concat;
        c.offset = i_;
        while (!eof() && peek() != '|' && peek() != ')') {
            auto r = repeat();
            if (!r) return r;
            c.kids.push_back(std::move(*r));
        }
        return c;
    }

    static bool digits(std::string_view s, int& out) {
        if (s.empty() || s.size() > 6) return false;
        out = 0;
        for (char ch : s) {
            if (ch < '0' || ch > '9') return false;
            out = out * 10 + (ch - '0');
        }
        return true;
    }

    // `{n}`, `{n,}` or `{n,m}` at i_; false (nothing consumed) when it is not a repetition.
    bool counted(int& lo, int& hi) {
        const auto close = p_.find('}', i_);
        if (close == std::string_view::npos) return false;
        std::string_view body = p_.substr(i_ + 1, close - i_ - 1);
        const auto comma = body.find(',');
        if (comma == std::string_view::npos) {
            if (!digits(body, lo)) return false;
            hi = lo;
        } else {
            if (!digits(body.substr(0, comma), lo)) return false;
            auto rest = body.substr(comma + 1);
            if (rest.empty()) {
                hi = -1;
            } else if (!digits(rest, hi)) {
                return false;
            }
        }
        i_ = close + 1;
        return true;
    }

    Result<Node> repeat() {
        auto a = atom();
        if (!a) return a;
        Node node = std::move(*a);
        while (!eof()) {
            int lo, hi;
            const std::size_t at = i_;
            const char ch = peek();
            if (ch == '*') {
                lo = 0, hi = -1, ++i_;
            } else if (ch == '+') {
                lo = 1, hi = -1, ++i_;
            } else if (ch == '?') {
                lo = 0, hi = 1, ++i_;
            } else if (ch == '{' && counted(lo, hi)) {
            } else {
                break;
            }
            if (node.kind == Node::Assert || node.kind == Node::Flags || node.kind == Node::Empty)
                return fail("repetition operator missing expression at offset " + std::to_string(at));
            if (hi >= 0 && hi < lo) return fail("invalid repetition range at offset " + std::to_string(at));
            Node r;
            r.kind = Node::Repeat;
            r.offset = at;
            r.min = lo, r.max = hi;
            if (!eof() && peek() == '?') r.lazy = true, ++i_;
            r.kids.push_back(std::move(node));
            node = std::move(r);
        }
        return node;
    }

    Node lit(UChar32 cp, std::size_t at) const {
        Node n;
        n.kind = Node::Lit;
        n.cp = cp;
        n.ci = ci_;
        n.offset = at;
        return n;
    }
    Node cls(icu::UnicodeSet s, std::size_t at) const {
        Node n;
        n.kind = Node::Class;
        n.set = std::move(s);
        n.ci = ci_;
        n.offset = at;
        return n;
    }

    static bool hex(std::string_view s, UChar32& out) {
        if (s.empty() || s.size() > 8) return false;
        uint32_t v = 0;
        for (char ch : s) {
            int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                    : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<uint32_t>(d);
            if (v > 0x10FFFF) return false;
        }
        out = static_cast<UChar32>(v);
        return true;
    }

    // After a backslash at `at`. Sets either `cp` (a literal), `set` (a class), or `assert_text`.
    struct Escape {
        std::optional<UChar32> cp;
        std::optional<icu::UnicodeSet> set;
        std::string assert_text;
    };

    Result<Escape> escape(std::size_t at, bool in_class) {
        if (eof()) return fail("trailing backslash at end of expression");
        const char ch = peek();
        Escape e;
        auto neg = [](icu::UnicodeSet s) {
            s.complement();
            s.remove(0xD800, 0xDFFF);
            return s;
        };
        const Classes& k = classes();
        switch (ch) {
            case 'd': ++i_, e.set = k.digit; return e;
            case 'D': ++i_, e.set = neg(k.digit); return e;
            case 's': ++i_, e.set = k.space; return e;
            case 'S': ++i_, e.set = neg(k.space); return e;
            case 'w': ++i_, e.set = k.word; return e;
            case 'W': ++i_, e.set = neg(k.word); return e;
            case 'n': ++i_, e.cp = '\n'; return e;
            case 't': ++i_, e.cp = '\t'; return e;
            case 'r': ++i_, e.cp = '\r'; return e;
            case 'f': ++i_, e.cp = '\f'; return e;
            case 'v': ++i_, e.cp = '\v'; return e;
            case 'a': ++i_, e.cp = '\a'; return e;
            case 'b':
            case 'B':
            case 'A':
            case 'z':
                if (in_class) return unsupported(p_.substr(at, 2), at);
                ++i_;
                e.assert_text = std::string("\\") + ch;
                return e;
            case 'x':
            case 'u': {
                ++i_;
                UChar32 v;
                if (!eof() && peek() == '{') {
                    const auto close = p_.find('}', i_);
                    if (close == std::string_view::npos || !hex(p_.substr(i_ + 1, close - i_ - 1), v))
                        return fail("invalid escape sequence at offset " + std::to_string(at));
                    i_ = close + 1;
                } else {
                    const std::size_t n = ch == 'x' ? 2 : 4;
                    if (i_ + n > p_.size() || !hex(p_.substr(i_, n), v))
                        return fail("invalid escape sequence at offset " + std::to_string(at));
                    i_ += n;
                }
                if (v >= 0xD800 && v <= 0xDFFF) return fail("invalid escape sequence at offset " + std::to_string(at));
                e.cp = v;
                return e;
            }
            case 'p':
            case 'P': {
                ++i_;
                std::string name;
                if (!eof() && peek() == '{') {
                    const auto close = p_.find('}', i_);
                    if (close == std::string_view::npos) return fail("invalid escape sequence at offset " + std::to_string(at));
                    name = std::string(p_.substr(i_ + 1, close - i_ - 1));
                    i_ = close + 1;
                } else if (!eof()) {
                    name = std::string(1, peek());
                    ++i_;
                }
                UErrorCode st = U_ZERO_ERROR;
                icu::UnicodeSet s(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), st);
                if (U_FAILURE(st)) return fail("invalid character class range '\\" + std::string(1, ch) + "{" + name + "}'");
                s.remove(0xD800, 0xDFFF);
                e.set = ch == 'P' ? neg(std::move(s)) : std::move(s);
                return e;
            }
            default:
                break;
        }
        if ((ch >= '0' && ch <= '9') || ch == 'k') return unsupported(p_.substr(at, 2), at);
        if (static_cast<unsigned char>(ch) < 0x80 && !std::isalnum(static_cast<unsigned char>(ch))) {
            ++i_;
            e.cp = static_cast<unsigned char>(ch);
            return e;
        }
        return unsupported(p_.substr(at, 2), at);
    }

    Result<Node> klass(std::size_t at) {
        // at i_: just after '['
        bool negated = false;
        if (!eof() && peek() == '^') negated = true, ++i_;
        icu::UnicodeSet s;
        bool first = true;
        std::optional<UChar32> pending;  // a single character that may start a range
        auto flush = [&] {
            if (pending) s.add(*pending);
            pending.reset();
        };
        for (;;) {
            if (eof()) return fail("missing ]: unclosed character class at offset " + std::to_string(at));
            const std::size_t here = i_;
            const char ch = peek();
            if (ch == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (ch == '[') {
                if (p_.substr(i_, 2) == "[:") {
                    const auto close = p_.find(":]", i_ + 2);
                    if (close == std::string_view::npos) return unsupported("[", here);
                    std::string name(p_.substr(i_ + 2, close - i_ - 2));
                    bool neg = !name.empty() && name[0] == '^';
                    if (neg) name.erase(0, 1);
                    UErrorCode st = U_ZERO_ERROR;
                    // POSIX classes are ASCII in this dialect.
                    icu::UnicodeSet ps(icu::UnicodeString::fromUTF8("[[:" + name + ":]&[\\u0000-\\u007F]]"), st);
                    if (U_FAILURE(st)) return fail("invalid character class range '[:" + name + ":]'");
                    if (neg) {
                        ps.complement();
                        ps.remove(0xD800, 0xDFFF);
                    }
                    flush();
                    s.addAll(ps);
                    i_ = close + 2;
                    continue;
                }
                return unsupported("[", here);  // nested classes and set operations
            }
            if ((ch == '&' || ch == '~') && i_ + 1 < p_.size() && p_[i_ + 1] == ch)
                return unsupported(p_.substr(i_, 2), here);
            if (ch == '-' && pending && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                // the range's upper end
                UChar32 hi;
                if (peek() == '\\') {
                    const std::size_t eat = i_;
                    ++i_;
                    auto e = escape(eat, true);
                    if (!e) return fail(std::move(e.error()));
                    if (!e->cp) return fail("invalid character class range at offset " + std::to_string(here));
                    hi = *e->cp;
                } else if (peek() == '[') {
                    return unsupported("[", i_);
                } else {
                    hi = next_cp();
                }
                if (hi < *pending) return fail("invalid character class range at offset " + std::to_string(here));
                s.add(*pending, hi);
                pending.reset();
                continue;
            }
            if (ch == '-' && i_ + 1 < p_.size() && p_[i_ + 1] == '-') return unsupported("--", here);
            flush();
            if (ch == '\\') {
                ++i_;
                auto e = escape(here, true);
                if (!e) return fail(std::move(e.error()));
                if (e->set) {
                    s.addAll(*e->set);
                } else {
                    pending = *e->cp;
                }
                continue;
            }
            pending = next_cp();
            if (*pending < 0) return fail("invalid UTF-8 at offset " + std::to_string(here));
        }
        flush();
        if (ci_) s.closeOver(USET_CASE_INSENSITIVE);
        s.removeAllStrings();
        if (negated) s.complement();
        s.remove(0xD800, 0xDFFF);
        return cls(std::move(s), at);
    }

    // Applies inline flags "i", "-i", "is" ...; returns false on an unknown letter.
    bool apply_flags(std::string_view f) {
        bool on = true;
        for (char ch : f) {
            if (ch == '-') {
                on = false;
            } else if (ch == 'i') {
                ci_ = on;
            } else if (ch == 's') {
                dotall_ = on;
            } else if (ch != 'm' && ch != 'U') {
                return false;
            }
        }
        return true;
    }

    Result<Node> group(std::size_t at) {
        // at i_: just after '('
        Node g;
        g.kind = Node::Group;
        g.offset = at;
        const bool ci = ci_, dotall = dotall_;
        if (!eof() && peek() == '?') {
            const auto rest = p_.substr(i_);
            if (rest.starts_with("?=") || rest.starts_with("?!")) return unsupported(p_.substr(at, 3), at);
            if (rest.starts_with("?<=") || rest.starts_with("?<!")) return unsupported(p_.substr(at, 4), at);
            if (rest.starts_with("?P=") || rest.starts_with("?P>") || rest.starts_with("?R") ||
                rest.starts_with("?#") || rest.starts_with("?>") || rest.starts_with("?|"))
                return unsupported(p_.substr(at, 3), at);
            if (rest.starts_with("?P<") || rest.starts_with("?<")) {
                const std::size_t name_at = i_ + (rest.starts_with("?P<") ? 3 : 2);
                const auto close = p_.find('>', name_at);
                if (close == std::string_view::npos) return fail("invalid named capture group at offset " + std::to_string(at));
                g.text = "(?P<" + std::string(p_.substr(name_at, close - name_at)) + ">";
                i_ = close + 1;
            } else {
                std::size_t j = i_ + 1;
                while (j < p_.size() && p_[j] != ')' && p_[j] != ':') ++j;
                if (j >= p_.size()) return fail("missing ) at offset " + std::to_string(at));
                const auto flags = p_.substr(i_ + 1, j - i_ - 1);
                if (!apply_flags(flags)) return unsupported(p_.substr(at, j - at + 1), at);
                if (p_[j] == ')') {  // (?i): applies to the rest of the enclosing group
                    i_ = j + 1;
                    Node f;
                    f.kind = Node::Flags;
                    f.offset = at;
                    f.text = "(?" + std::string(flags) + ")";
                    return f;
                }
                g.text = "(?" + std::string(flags) + ":";
                i_ = j + 1;
            }
        } else {
            g.text = "(";
        }
        auto body = alt();
        if (!body) return body;
        if (eof() || peek() != ')') return fail("missing ): unclosed group at offset " + std::to_string(at));
        ++i_;
        ci_ = ci, dotall_ = dotall;
        g.kids.push_back(std::move(*body));
        return g;
    }

    Result<Node> atom() {
        const std::size_t at = i_;
        const char ch = peek();
        if (ch == '(') {
            ++i_;
            return group(at);
        }
        if (ch == '[') {
            ++i_;
            return klass(at);
        }
        if (ch == '.') {
            ++i_;
            Node d;
            d.kind = Node::Dot;
            d.dotall = dotall_;
            d.offset = at;
            return d;
        }
        if (ch == '^' || ch == '$') {
            ++i_;
            Node a;
            a.kind = Node::Assert;
            a.text = std::string(1, ch);
            a.offset = at;
            return a;
        }
        if (ch == '\\') {
            ++i_;
            auto e = escape(at, false);
            if (!e) return fail(std::move(e.error()));
            if (!e->assert_text.empty()) {
                Node a;
                a.kind = Node::Assert;
                a.text = e->assert_text;
                a.offset = at;
                return a;
            }
            if (e->set) return cls(std::move(*e->set), at);
            return lit(*e->cp, at);
        }
        const UChar32 cp = next_cp();
        if (cp < 0) return fail("invalid UTF-8 at offset " + std::to_string(at));
        return lit(cp, at);
    }

    std::string_view p_;
    std::size_t i_ = 0;
    bool ci_ = false;
    bool dotall_ = false;
};

// ---- emission -------------------------------------------------------------------------------

void emit_cp(std::string& out, UChar32 cp) {
    if (cp < 128 && std::isalnum(cp)) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
    out += buf;
}

void emit_set(std::string& out, const icu::UnicodeSet& s) {
    if (s.isEmpty()) {
        out += "[^\\x{0}-\\x{10FFFF}]";
        return;
    }
    out.push_back('[');
    for (int32_t r = 0; r < s.getRangeCount(); ++r) {
        const UChar32 lo = s.getRangeStart(r), hi = s.getRangeEnd(r);
        emit_cp(out, lo);
        if (hi != lo) {
            out.push_back('-');
            emit_cp(out, hi);
        }
    }
    out.push_back(']');
}

// `hs`: the text for Hyperscan, which gets a case-insensitive non-ASCII letter as the explicit
// class of its case variants rather than trusting its own (older) Unicode case tables.
void emit(std::string& out, const Node& n, bool hs = false) {
    switch (n.kind) {
        case Node::Empty: break;
        case Node::Lit:
            if (hs && n.ci && n.cp >= 128) {
                icu::UnicodeSet s(n.cp, n.cp);
                s.closeOver(USET_CASE_INSENSITIVE);
                s.removeAllStrings();
                if (s.size() > 1) {
                    emit_set(out, s);
                    break;
                }
            }
            emit_cp(out, n.cp);
            break;
        case Node::Class:
            if (hs && n.set.getRangeCount() > 16) {
                // Hyperscan compiles a class of hundreds of Unicode ranges (\w) very slowly: a
                // prefilter may match more, so it gets all of non-ASCII instead of the many ranges.
                icu::UnicodeSet wide(n.set);
                wide.retain(0, 0x7F);
                icu::UnicodeSet upper(n.set);
                upper.remove(0, 0x7F);
                if (upper.getRangeCount() > 16) {
                    wide.add(0x80, 0x10FFFF);
                    wide.remove(0xD800, 0xDFFF);
                } else {
                    wide.addAll(upper);
                }
                emit_set(out, wide);
                break;
            }
            emit_set(out, n.set);
            break;
        case Node::Dot: out.push_back('.'); break;
        case Node::Group:
            out += n.text;
            emit(out, n.kids[0], hs);
            out.push_back(')');
            break;
        case Node::Concat:
            for (const Node& k : n.kids) emit(out, k, hs);
            break;
        case Node::Alt:
            for (std::size_t i = 0; i < n.kids.size(); ++i) {
                if (i) out.push_back('|');
                emit(out, n.kids[i], hs);
            }
            break;
        case Node::Repeat: {
            emit(out, n.kids[0], hs);
            // Long counted repetitions cost Hyperscan much compile time; the prefilter may take
            // the unbounded one.
            const int max = hs && n.max > 16 ? -1 : n.max;
            if (n.min == 0 && max == -1) {
                out.push_back('*');
            } else if (n.min == 1 && max == -1) {
                out.push_back('+');
            } else if (n.min == 0 && max == 1) {
                out.push_back('?');
            } else {
                out += "{" + std::to_string(n.min);
                if (max != n.min) out += "," + (max < 0 ? std::string() : std::to_string(max));
                out.push_back('}');
            }
            if (n.lazy) out.push_back('?');
            break;
        }
        case Node::Assert:
        case Node::Flags: out += n.text; break;
    }
}

// The characters a non-empty match can begin (first) or end (last) with, and whether the node
// can match the empty text.
struct Edge {
    icu::UnicodeSet set;
    bool nullable = true;
};

Edge edge(const Node& n, bool last) {
    Edge e;
    switch (n.kind) {
        case Node::Lit:
            e.set.add(n.cp);
            if (n.ci) e.set.closeOver(USET_CASE_INSENSITIVE);
            e.set.removeAllStrings();
            e.nullable = false;
            break;
        case Node::Class:
            e.set = n.set;
            e.nullable = false;
            break;
        case Node::Dot:
            e.set.add(0, 0x10FFFF);
            if (!n.dotall) e.set.remove('\n');
            e.nullable = false;
            break;
        case Node::Group: return edge(n.kids[0], last);
        case Node::Alt:
            e.nullable = false;
            for (const Node& k : n.kids) {
                Edge ke = edge(k, last);
                e.set.addAll(ke.set);
                e.nullable = e.nullable || ke.nullable;
            }
            break;
        case Node::Concat: {
            const std::size_t m = n.kids.size();
            for (std::size_t i = 0; i < m; ++i) {
                Edge ke = edge(n.kids[last ? m - 1 - i : i], last);
                e.set.addAll(ke.set);
                if (!ke.nullable) {
                    e.nullable = false;
                    break;
                }
            }
            break;
        }
        case Node::Repeat: {
            e = edge(n.kids[0], last);
            if (n.min == 0) e.nullable = true;
            if (n.max == 0) e = Edge{};
            break;
        }
        default: break;
    }
    return e;
}

// Finds the first \b or \B anywhere in the tree (for the refusal message).
const Node* find_boundary(const Node& n) {
    if (n.kind == Node::Assert && (n.text == "\\b" || n.text == "\\B")) return &n;
    for (const Node& k : n.kids)
        if (auto b = find_boundary(k)) return b;
    return nullptr;
}

// The first (or, with `last`, the final) characters of items[from, to) and whether that run can
// match the empty text.
Edge edge_of(const std::vector<Node>& items, std::size_t from, std::size_t to, bool last) {
    Edge e;
    for (std::size_t k = 0; k < to - from; ++k) {
        Edge ke = edge(items[last ? to - 1 - k : from + k], last);
        e.set.addAll(ke.set);
        if (!ke.nullable) {
            e.nullable = false;
            break;
        }
    }
    return e;
}

bool single_char(const Node& n) { return n.kind == Node::Lit || n.kind == Node::Class || n.kind == Node::Dot; }

// A `\b` inside a sequence (not at either end of the pattern), honoured where the text after it
// must begin with a word character: there it holds exactly where the character before it is not
// one. That character is the last one of the repetition in front of the `\b`, or, when the
// repetition is empty, the one before the repetition; the repetition is rewritten so that its
// last character cannot be a word character, keeping the order in which a backtracking engine
// tries its lengths:
//   R{m,M}\b  ->  R{m-1,M-1}L  (m > 0, or an empty run not allowed)
//   R{0,M}\b  ->  (?:R{0,M-1}L)?  (an empty run allowed: a non-word character precedes R)
// with L the characters of R that are not word characters, and the laziness of R kept.
Result<void> inner_boundary(std::vector<Node>& items, std::size_t i) {
    const std::size_t at = items[i].offset;
    const std::string construct = items[i].text;
    auto refuse = [&] { return unsupported(construct, at); };
    if (construct != "\\b" || i == 0) return refuse();
    const icu::UnicodeSet& w = classes().word;
    Edge after = edge_of(items, i + 1, items.size(), false);
    if (after.nullable || !w.containsAll(after.set)) return refuse();

    Node& p = items[i - 1];
    const Edge before = edge(p, true);
    if (!before.nullable && w.containsNone(before.set)) {  // always a non-word character before
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        return {};
    }
    if (p.kind != Node::Repeat || p.max == 0 || !single_char(p.kids[0])) return refuse();
    bool empty_ok = false;
    if (p.min == 0) {
        const Edge prior = edge_of(items, 0, i - 1, true);
        if (prior.nullable) return refuse();  // the character before would lie outside this sequence
        if (w.containsNone(prior.set)) {
            empty_ok = true;
        } else if (!w.containsAll(prior.set)) {
            return refuse();
        }
    }
    const icu::UnicodeSet chars = edge(p.kids[0], true).set;
    icu::UnicodeSet tail(chars);
    tail.removeAll(w);
    if (tail == chars && (p.min > 0 || empty_ok)) {  // the repetition never ends on a word character
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        return {};
    }
    Node rest;
    rest.kind = Node::Repeat;
    rest.offset = p.offset;
    rest.min = p.min > 0 ? p.min - 1 : 0;
    rest.max = p.max < 0 ? -1 : p.max - 1;
    rest.lazy = p.lazy;
    rest.kids.push_back(p.kids[0]);
    Node last;
    last.kind = Node::Class;
    last.set = tail;
    last.offset = at;
    Node body;
    body.kind = Node::Concat;
    body.offset = p.offset;
    body.kids.push_back(std::move(rest));
    body.kids.push_back(std::move(last));
    Node out;
    if (p.min == 0 && empty_ok) {
        Node alt;
        alt.kind = Node::Alt;
        alt.kids.push_back(std::move(body));
        Node g;
        g.kind = Node::Group;
        g.text = "(?:";
        g.kids.push_back(std::move(alt));
        out.kind = Node::Repeat;
        out.min = 0, out.max = 1, out.lazy = p.lazy;
        out.offset = p.offset;
        out.kids.push_back(std::move(g));
    } else {
        Node alt;
        alt.kind = Node::Alt;
        alt.kids.push_back(std::move(body));
        out.kind = Node::Group;
        out.text = "(?:";
        out.offset = p.offset;
        out.kids.push_back(std::move(alt));
    }
    p = std::move(out);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
}

Result<void> inner_boundaries(Node& n) {
    if (n.kind == Node::Concat) {
        for (std::size_t i = 0; i < n.kids.size();) {
            const Node& k = n.kids[i];
            if (k.kind == Node::Assert && (k.text == "\\b" || k.text == "\\B")) {
                auto r = inner_boundary(n.kids, i);
                if (!r) return r;
                continue;  // the item at i is the one after the boundary now
            }
            ++i;
        }
    }
    for (Node& k : n.kids) {
        auto r = inner_boundaries(k);
        if (!r) return r;
    }
    return {};
}

// Whether a case-insensitive literal s or k stands in the tree: their variants ſ (U+017F) and
// K (U+212A) are the only non-ASCII ones of ASCII letters, which Hyperscan must fold itself.
bool any_fold_beyond_ascii(const Node& n) {
    if (n.kind == Node::Lit && n.ci && (n.cp == 's' || n.cp == 'S' || n.cp == 'k' || n.cp == 'K')) return true;
    for (const Node& k : n.kids)
        if (any_fold_beyond_ascii(k)) return true;
    return false;
}

// The most bytes a match of `n` spans, or nullopt when unbounded. Case-insensitive items count
// four bytes a character: their variants may be longer than the letter written.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
std::size_t max_bytes(const Node& n) {
    auto add = [](std::size_t a, std::size_t b) { return a == kUnbounded || b == kUnbounded ? kUnbounded : a + b; };
    switch (n.kind) {
        case Node::Lit: return n.ci ? 4 : static_cast<std::size_t>(U8_LENGTH(n.cp));
        case Node::Class:
            if (n.set.isEmpty()) return 0;
            return n.ci ? 4 : static_cast<std::size_t>(U8_LENGTH(n.set.getRangeEnd(n.set.getRangeCount() - 1)));
        case Node::Dot: return 4;
        case Node::Group: return max_bytes(n.kids[0]);
        case Node::Concat: {
            std::size_t t = 0;
            for (const Node& k : n.kids) t = add(t, max_bytes(k));
            return t;
        }
        case Node::Alt: {
            std::size_t t = 0;
            for (const Node& k : n.kids) t = std::max(t, max_bytes(k));
            return t;
        }
        case Node::Repeat: {
            const std::size_t k = max_bytes(n.kids[0]);
            if (n.max == 0 || k == 0) return 0;
            if (n.max < 0 || k == kUnbounded) return kUnbounded;
            return k * static_cast<std::size_t>(n.max);  // both small: no overflow
        }
        default: return 0;
    }
}

}  // namespace

// How the boundary at either end is honoured.
enum class Lead { None, Boundary, NonBoundary };
enum class Trail { None, ConsumeNonWordOrEnd, ConsumeWord };

// How a leading boundary is honoured when the characters a match can begin with are all word
// characters or all non-word ones: the expression consumes the character before the match (or
// starts at the beginning of the text), so that one search finds the match.
enum class LeadConsumes { No, StartOrNonWord, Word };

struct Regex::Impl {
    std::string pattern;
    std::string prefilter;
    std::string hs_text;
    bool nullable = false;
    bool folds_beyond_ascii = false;
    Lead lead = Lead::None;
    LeadConsumes consumes = LeadConsumes::No;
    Trail trail = Trail::None;
    std::unique_ptr<RE2> re;
    std::unique_ptr<RE2> full;  // anchored at both ends, for full_match
    int groups = 0;
    std::optional<std::size_t> max_bytes;
};

namespace {

std::size_t prev_char(std::string_view t, std::size_t pos) {
    if (pos == 0) return 0;
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(t[p]) & 0xC0) == 0x80) --p;
    return p;
}

// The code point that starts at `pos` (or U+FFFD for a stray byte).
char32_t cp_at(std::string_view t, std::size_t pos) {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, static_cast<int32_t>(t.size()), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool word_before(std::string_view t, std::size_t pos) { return pos > 0 && word_at(cp_at(t, prev_char(t, pos))); }
bool word_after(std::string_view t, std::size_t pos) { return pos < t.size() && word_at(cp_at(t, pos)); }

bool boundary_at(std::string_view t, std::size_t pos) { return word_before(t, pos) != word_after(t, pos); }

}  // namespace

bool is_word_char(char32_t cp) { return word_at(cp); }
bool is_unicode_space(char32_t cp) {
    return cp < 128 ? (cp == ' ' || (cp >= 9 && cp <= 13)) : classes().space.contains(static_cast<UChar32>(cp));
}

std::size_t Regex::next_char(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size() + 1;
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

Result<Regex> Regex::compile(std::string_view pattern) { return compile(pattern, Options{}); }

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
    Parser parser(pattern);
    auto tree = parser.parse();
    if (!tree) return fail(std::move(tree.error()));

    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);

    // Boundaries: honoured only as the first or last item of a pattern without top-level `|`.
    Node& top = *tree;
    if (top.kids.size() == 1) {
        auto& items = top.kids[0].kids;
        std::size_t first = 0;
        while (first < items.size() && items[first].kind == Node::Flags) ++first;
        if (first < items.size() && items[first].kind == Node::Assert &&
            (items[first].text == "\\b" || items[first].text == "\\B")) {
            const bool b = items[first].text == "\\b";
            const std::size_t at = items[first].offset;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(first));
            if (edge(top, false).nullable) return unsupported(b ? "\\b" : "\\B", at);
            impl->lead = b ? Lead::Boundary : Lead::NonBoundary;
        }
        if (!items.empty() && items.back().kind == Node::Assert &&
            (items.back().text == "\\b" || items.back().text == "\\B")) {
            const bool b = items.back().text == "\\b";
            const std::size_t at = items.back().offset;
            items.pop_back();
            Edge last = edge(top, true);
            const auto& w = classes().word;
            if (last.nullable) return unsupported(b ? "\\b" : "\\B", at);
            if (w.containsAll(last.set)) {
                impl->trail = b ? Trail::ConsumeNonWordOrEnd : Trail::ConsumeWord;
            } else if (w.containsNone(last.set) && b) {
                impl->trail = Trail::ConsumeWord;
            } else {
                return unsupported(b ? "\\b" : "\\B", at);
            }
        }
    }
    if (auto inner = inner_boundaries(top); !inner) return fail(std::move(inner.error()));
    if (const Node* b = find_boundary(top)) return unsupported(b->text, b->offset);

    std::string core;
    emit(core, top);
    impl->prefilter = core;
    emit(impl->hs_text, top, true);
    impl->nullable = edge(top, false).nullable;
    if (const std::size_t mb = max_bytes(top); mb != kUnbounded) impl->max_bytes = mb;
    impl->folds_beyond_ascii = any_fold_beyond_ascii(top);
    if (impl->lead != Lead::None) {
        const auto& w = classes().word;
        const icu::UnicodeSet first = edge(top, false).set;
        const bool b = impl->lead == Lead::Boundary;
        if (w.containsAll(first)) {
            impl->consumes = b ? LeadConsumes::StartOrNonWord : LeadConsumes::Word;
        } else if (w.containsNone(first) && b) {
            impl->consumes = LeadConsumes::Word;
        }
    }

    std::string full_text = core;
    if (impl->trail != Trail::None) {
        icu::UnicodeSet nonword(classes().word);
        nonword.complement();
        nonword.remove(0xD800, 0xDFFF);
        std::string suffix;
        if (impl->trail == Trail::ConsumeWord) {
            emit_set(suffix, classes().word);
        } else {
            suffix = "(?:";
            emit_set(suffix, nonword);
            suffix += "|\\z)";
        }
        full_text = "(?:" + core + ")" + suffix;
    }
    if (impl->consumes != LeadConsumes::No) {
        icu::UnicodeSet nonword(classes().word);
        nonword.complement();
        nonword.remove(0xD800, 0xDFFF);
        std::string prefix;
        if (impl->consumes == LeadConsumes::Word) {
            emit_set(prefix, classes().word);
        } else {
            prefix = "(?:\\A|";
            emit_set(prefix, nonword);
            prefix += ")";
        }
        full_text = prefix + "(?:" + full_text + ")";
    }

    RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_max_mem(options.max_mem);
    impl->re = std::make_unique<RE2>(full_text, opt);
    if (!impl->re->ok()) return fail(impl->re->error());
    impl->full = std::make_unique<RE2>("(?:" + core + ")\\z", opt);
    if (!impl->full->ok()) return fail(impl->full->error());
    impl->groups = impl->re->NumberOfCapturingGroups();
    return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }
const std::string& Regex::prefilter() const { return impl_->prefilter; }
bool Regex::nullable() const { return impl_->nullable; }
const std::string& Regex::hyperscan_text() const { return impl_->hs_text; }
bool Regex::folds_beyond_ascii() const { return impl_->folds_beyond_ascii; }
std::size_t Regex::group_count() const { return static_cast<std::size_t>(impl_->groups); }
std::optional<std::size_t> Regex::max_match_bytes() const { return impl_->max_bytes; }

std::optional<Match> Regex::find(std::string_view text, std::size_t pos) const { return find(text, pos, text.size()); }

std::optional<Match> Regex::find(std::string_view text, std::size_t pos, std::size_t endpos) const {
    const Impl& im = *impl_;
    // RE2 reads [from, n) and takes the text outside it as context for \A, \z and the rest.
    const std::size_t n = std::min(endpos, text.size());
    const int ng = im.groups + 1;
    std::vector<re2::StringPiece> sp(static_cast<std::size_t>(ng));
    const re2::StringPiece subject(text.data(), text.size());
    while (pos <= n) {
        // A consumed leading character lies before the match: search from the one before `pos`.
        const std::size_t from = im.consumes != LeadConsumes::No && pos > 0 ? prev_char(text, pos) : pos;
        if (!im.re->Match(subject, from, n, RE2::UNANCHORED, sp.data(), ng)) return std::nullopt;
        std::size_t s = static_cast<std::size_t>(sp[0].data() - text.data());
        std::size_t e = s + sp[0].size();
        if (im.consumes == LeadConsumes::Word ||
            (im.consumes == LeadConsumes::StartOrNonWord && !(s == 0 && word_after(text, 0)))) {
            s = next_char(text, s);
        }
        if (s < pos) {  // the start of the text, before `pos`: no match can begin at `pos` itself
            pos = next_char(text, pos);
            continue;
        }
        if (im.lead != Lead::None && im.consumes == LeadConsumes::No) {
            const bool want = im.lead == Lead::Boundary;
            if (boundary_at(text, s) != want) {
                // The condition depends on the start only: the next candidate is the next
                // position where it holds.
                std::size_t q = next_char(text, s);
                while (q <= n && boundary_at(text, q) != want) q = next_char(text, q);
                pos = q;
                continue;
            }
        }
        if (im.trail == Trail::ConsumeWord) {
            e = prev_char(text, e);
        } else if (im.trail == Trail::ConsumeNonWordOrEnd && e > s) {
            const std::size_t lc = prev_char(text, e);
            if (!word_at(cp_at(text, lc))) e = lc;
        }
        Match m;
        m.groups.resize(static_cast<std::size_t>(ng));
        m.groups[0] = Span{s, e, true};
        for (int g = 1; g < ng; ++g) {
            if (sp[g].data() == nullptr) continue;
            const std::size_t b = static_cast<std::size_t>(sp[g].data() - text.data());
            m.groups[g] = Span{b, b + sp[g].size(), true};
        }
        return m;
    }
    return std::nullopt;
}

bool Regex::full_match(std::string_view text) const {
    const Impl& im = *impl_;
    if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *im.full)) return false;
    if (im.lead != Lead::None && boundary_at(text, 0) != (im.lead == Lead::Boundary)) return false;
    if (im.trail == Trail::ConsumeNonWordOrEnd) return true;  // end of text is a boundary after a word char
    if (im.trail == Trail::ConsumeWord) return false;         // needs a word character after the end
    return true;
}

std::size_t Regex::count(std::string_view text) const {
    std::size_t c = 0;
    for_each(text, [&](const Match&) {
        ++c;
        return true;
    });
    return c;
}

// ---- Hyperscan ------------------------------------------------------------------------------

bool hyperscan_available() {
    static const bool ok = [] {
        const bool v = hs_valid_platform() == HS_SUCCESS;
        if (!v) log::warn(kHyperscanUnavailable);
        return v;
    }();
    return ok;
}

bool hyperscan_folds_like_re2() {
    static const bool ok = [] {
        if (!hyperscan_available()) return false;
        hs_database_t* db = nullptr;
        hs_compile_error_t* err = nullptr;
        if (hs_compile("(?i)sk", HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_PREFILTER, HS_MODE_BLOCK, nullptr, &db, &err) !=
            HS_SUCCESS) {
            if (err) hs_free_compile_error(err);
            return false;
        }
        hs_scratch_t* scratch = nullptr;
        bool found = false;
        if (hs_alloc_scratch(db, &scratch) == HS_SUCCESS) {
            static constexpr char kText[] = "\xC5\xBF\xE2\x84\xAA";  // U+017F U+212A
            hs_scan(db, kText, sizeof kText - 1, 0, scratch,
                    [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
                        *static_cast<bool*>(ctx) = true;
                        return 1;
                    },
                    &found);
            hs_free_scratch(scratch);
        }
        hs_free_database(db);
        return found;
    }();
    return ok;
}

struct MultiRegex::Db {
    hs_database_t* db = nullptr;
    hs_scratch_t* proto = nullptr;
    std::vector<unsigned> ids;       // Hyperscan id -> row
    std::vector<std::size_t> always;  // rows confirmed over the whole text
    mutable std::mutex mu;
    mutable std::vector<hs_scratch_t*> pool;

    ~Db() {
        for (auto* s : pool) hs_free_scratch(s);
        if (proto) hs_free_scratch(proto);
        if (db) hs_free_database(db);
    }
    hs_scratch_t* take() const {
        {
            std::lock_guard lk(mu);
            if (!pool.empty()) {
                auto* s = pool.back();
                pool.pop_back();
                return s;
            }
        }
        hs_scratch_t* s = nullptr;
        if (hs_clone_scratch(proto, &s) != HS_SUCCESS) return nullptr;
        return s;
    }
    void give(hs_scratch_t* s) const {
        std::lock_guard lk(mu);
        pool.push_back(s);
    }
};

MultiRegex::MultiRegex(std::vector<Regex> rows) : rows_(std::move(rows)), db_(std::make_unique<Db>()) {
    std::vector<std::size_t> in;  // rows offered to Hyperscan
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (rows_[r].nullable() || (rows_[r].folds_beyond_ascii() && !hyperscan_folds_like_re2())) {
            db_->always.push_back(r);
        } else {
            in.push_back(r);
        }
    }
    if (!hyperscan_available()) {
        for (auto r : in) db_->always.push_back(r);
        in.clear();
    }
    // Compile; a refused expression goes to the RE2-only rows and the rest are compiled again.
    while (!in.empty()) {
        std::vector<const char*> exprs;
        std::vector<unsigned> flags(in.size(), HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_PREFILTER);
        std::vector<unsigned> ids(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            exprs.push_back(rows_[in[i]].hyperscan_text().c_str());
            ids[i] = static_cast<unsigned>(i);
        }
        hs_compile_error_t* err = nullptr;
        hs_database_t* db = nullptr;
        const auto rc = hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(in.size()),
                                         HS_MODE_BLOCK, nullptr, &db, &err);
        if (rc == HS_SUCCESS) {
            db_->db = db;
            db_->ids.assign(in.begin(), in.end());
            break;
        }
        const int bad = err ? err->expression : -1;
        if (err) hs_free_compile_error(err);
        if (bad < 0 || static_cast<std::size_t>(bad) >= in.size()) {
            for (auto r : in) db_->always.push_back(r);
            break;
        }
        db_->always.push_back(in[static_cast<std::size_t>(bad)]);
        in.erase(in.begin() + bad);
    }
    if (db_->db && hs_alloc_scratch(db_->db, &db_->proto) != HS_SUCCESS) {
        hs_free_database(db_->db);
        db_->db = nullptr;
        for (auto r : db_->ids) db_->always.push_back(r);
        db_->ids.clear();
    }
    std::sort(db_->always.begin(), db_->always.end());
}

MultiRegex::MultiRegex() = default;
MultiRegex::MultiRegex(MultiRegex&&) noexcept = default;
MultiRegex& MultiRegex::operator=(MultiRegex&&) noexcept = default;
MultiRegex::~MultiRegex() = default;

std::size_t MultiRegex::accelerated_rows() const { return db_ ? db_->ids.size() : 0; }

namespace {
struct ScanCtx {
    const std::vector<unsigned>* ids;
    bool (*fn)(void*, std::size_t, std::size_t);
    void* ctx;
};
int on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* p) {
    auto* c = static_cast<ScanCtx*>(p);
    return c->fn(c->ctx, (*c->ids)[id], static_cast<std::size_t>(to)) ? 0 : 1;
}
}  // namespace

void MultiRegex::scan(std::string_view text, bool utf8_known, Fn fn, void* ctx) const {
    if (!db_) return;
    const bool use_hs = db_->db && text.size() <= 0xFFFFFFFFu && (utf8_known || utf8::is_valid(text));
    if (!use_hs) {
        for (std::size_t r = 0; r < rows_.size(); ++r)
            if (!fn(ctx, r, kAnywhere)) return;
        return;
    }
    for (auto r : db_->always)
        if (!fn(ctx, r, kAnywhere)) return;
    hs_scratch_t* s = db_->take();
    if (!s) {
        for (auto r : db_->ids)
            if (!fn(ctx, r, kAnywhere)) return;
        return;
    }
    ScanCtx c{&db_->ids, fn, ctx};
    const auto rc = hs_scan(db_->db, text.data(), static_cast<unsigned>(text.size()), 0, s, on_match, &c);
    db_->give(s);
    if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
        for (auto r : db_->ids)
            if (!fn(ctx, r, kAnywhere)) return;
    }
}

std::vector<bool> MultiRegex::candidate_rows(std::string_view text, bool utf8_known) const {
    std::vector<bool> out(rows_.size(), false);
    std::size_t left = rows_.size();
    for_each_candidate(
        text,
        [&](std::size_t row, std::size_t) {
            if (!out[row]) {
                out[row] = true;
                --left;
            }
            return left > 0;
        },
        utf8_known);
    return out;
}

namespace {

// Adds [lo, hi] to windows kept in order of their starts, joining those it touches.
void add_window(std::vector<Window>& ws, std::size_t lo, std::size_t hi) {
    if (!ws.empty() && lo <= ws.back().end) {
        ws.back().end = std::max(ws.back().end, hi);
    } else {
        ws.push_back(Window{lo, hi});
    }
}

std::size_t char_floor(std::string_view t, std::size_t pos) {
    while (pos > 0 && pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// The window a candidate end opens in `t`: back by the longest match, on by one character.
Window window_of(std::string_view t, std::size_t end, std::optional<std::size_t> most) {
    const std::size_t lo = char_floor(t, most && end > *most ? end - *most : 0);
    const std::size_t hi = end < t.size() ? Regex::next_char(t, end) : t.size();
    return Window{lo, hi};
}

}  // namespace

std::vector<Candidates> MultiRegex::windows_after(std::string_view text, std::span<const Edit> edits,
                                                  std::vector<Candidates> before,
                                                  const std::vector<bool>& wanted) const {
    const std::size_t nrows = rows_.size();
    if (before.size() != nrows || wanted.size() != nrows) return windows(text);
    std::size_t longest = 0;  // the longest bound among the wanted rows still to be searched
    bool rescan = false;
    for (std::size_t r = 0; r < nrows; ++r) {
        if (!wanted[r] || before[r].anywhere) continue;  // an edit may give a row its first match
        const auto most = rows_[r].max_match_bytes();
        if (!most) {
            rescan = true;
            break;
        }
        longest = std::max(longest, *most);
    }
    if (rescan) {
        auto out = windows(text);
        for (std::size_t r = 0; r < nrows; ++r)
            if (!wanted[r]) out[r] = Candidates{true, {}};
        return out;
    }

    // Old offsets to new ones: exact outside the edits; inside one, a window start goes to the
    // edit's start and a window end to its end, so a window keeps covering what it did.
    std::vector<std::ptrdiff_t> shift(edits.size() + 1, 0);  // delta after edit i-1
    for (std::size_t i = 0; i < edits.size(); ++i)
        shift[i + 1] = shift[i] + static_cast<std::ptrdiff_t>(edits[i].size) -
                       static_cast<std::ptrdiff_t>(edits[i].end - edits[i].begin);
    auto map = [&](std::size_t p, bool is_end) {
        // the first edit that ends after p (or at p, for a start)
        auto it = std::partition_point(edits.begin(), edits.end(),
                                       [&](const Edit& e) { return is_end ? e.end <= p : e.end < p; });
        const std::size_t i = static_cast<std::size_t>(it - edits.begin());
        const auto d = shift[i];
        if (it != edits.end() && it->begin < p) {  // p inside the edit
            const std::size_t nb = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(it->begin) + d);
            return is_end ? nb + it->size : nb;
        }
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + d);
    };

    // Where edit i starts in the new text.
    auto new_begin = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(edits[i].begin) + shift[i]);
    };

    std::vector<Candidates> out(nrows);
    std::vector<std::vector<Window>> found(nrows);  // windows of matches the edits may have made
    for (std::size_t r = 0; r < nrows; ++r) {
        if (!wanted[r] || before[r].anywhere) {
            out[r].anywhere = true;
            continue;
        }
        for (const Window& w : before[r].windows)
            out[r].windows.push_back(Window{map(w.begin, false), map(w.end, true)});
    }
    // A match the edits made or changed overlaps or touches an edit, so it lies within `longest`
    // bytes of it (and the characters its boundaries look at, one on each side).
    std::size_t i = 0;
    while (i < edits.size()) {
        const std::size_t first = new_begin(i);
        const std::size_t a = char_floor(text, first > longest + 4 ? first - longest - 4 : 0);
        std::size_t b = 0;
        for (;; ++i) {
            b = std::min(text.size(), new_begin(i) + edits[i].size + longest + 4);
            while (b < text.size() && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) ++b;
            if (i + 1 >= edits.size()) break;
            if (new_begin(i + 1) > b + longest + 4) break;  // the next edit gets a scan of its own
        }
        ++i;
        const std::string_view part = text.substr(a, b - a);
        for_each_candidate(part, [&](std::size_t row, std::size_t end) {
            if (out[row].anywhere) return true;
            if (end == kAnywhere) {
                out[row].anywhere = true;
                return true;
            }
            const Window w = window_of(text, a + end, rows_[row].max_match_bytes());
            add_window(found[row], w.begin, w.end);
            return true;
        });
    }
    for (std::size_t r = 0; r < nrows; ++r) {
        Candidates& c = out[r];
        if (c.anywhere) {
            c.windows.clear();
            continue;
        }
        // Mapped windows may meet where an edit shrank the text between them.
        std::vector<Window> all;
        all.reserve(c.windows.size() + found[r].size());
        std::merge(c.windows.begin(), c.windows.end(), found[r].begin(), found[r].end(), std::back_inserter(all),
                   [](const Window& x, const Window& y) { return x.begin < y.begin; });
        c.windows.clear();
        for (const Window& w : all) add_window(c.windows, w.begin, w.end);
    }
    return out;
}


std::vector<Candidates> MultiRegex::windows(std::string_view text, bool utf8_known) const {
    std::vector<Candidates> out(rows_.size());
    for_each_candidate(
        text,
        [&](std::size_t row, std::size_t end) {
            Candidates& c = out[row];
            if (c.anywhere) return true;
            if (end == kAnywhere || end > text.size()) {
                c.anywhere = true;
                c.windows.clear();
                return true;
            }
            // A row without a bounded length may start anywhere before the end.
            const Window w = window_of(text, end, rows_[row].max_match_bytes());
            add_window(c.windows, w.begin, w.end);
            return true;
        },
        utf8_known);
    return out;
}


// ---- Literal sets -----------------------------------------------------------------------------

struct LiteralSet::Db {
    hs_database_t* db = nullptr;
    hs_scratch_t* proto = nullptr;
    // Names this set's scratch space in each thread; unlike the set's address, never used again.
    std::uint64_t serial = 0;

    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() {
        if (proto) hs_free_scratch(proto);
        if (db) hs_free_database(db);
    }
};

namespace {

std::atomic<std::uint64_t> literal_set_serials{0};

// One thread's scratch spaces, one per literal set it has scanned with, freed when it ends.
struct LiteralScratches {
    std::vector<std::pair<std::uint64_t, hs_scratch_t*>> held;

    LiteralScratches() = default;
    LiteralScratches(const LiteralScratches&) = delete;
    LiteralScratches& operator=(const LiteralScratches&) = delete;
    ~LiteralScratches() {
        for (auto& entry : held) hs_free_scratch(entry.second);
    }

    hs_scratch_t* get(const LiteralSet::Db& set) {
        for (const auto& entry : held)
            if (entry.first == set.serial) return entry.second;
        held.reserve(held.size() + 1);
        hs_scratch_t* s = nullptr;
        if (hs_clone_scratch(set.proto, &s) != HS_SUCCESS) return nullptr;
        held.emplace_back(set.serial, s);
        return s;
    }
};

}  // namespace

LiteralSet::LiteralSet(std::span<const std::string_view> literals) : LiteralSet(literals, Options{}) {}

LiteralSet::LiteralSet(std::span<const std::string_view> literals, Options options) {
    // Hyperscan would compile an empty literal; a set holding one is refused.
    if (literals.empty() || literals.size() > std::numeric_limits<unsigned>::max() ||
        std::ranges::any_of(literals, [](std::string_view lit) { return lit.empty(); }) || !hyperscan_available())
        return;
    const unsigned flags = (options.caseless ? HS_FLAG_CASELESS : 0u) | (options.first_only ? HS_FLAG_SINGLEMATCH : 0u);
    std::vector<const char*> exprs;
    std::vector<std::size_t> lens;
    exprs.reserve(literals.size());
    lens.reserve(literals.size());
    for (const auto& lit : literals) {
        exprs.push_back(lit.data());
        lens.push_back(lit.size());
    }
    const std::vector<unsigned> all_flags(literals.size(), flags);
    std::vector<unsigned> ids(literals.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<unsigned>(i);

    auto d = std::make_unique<Db>();
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), all_flags.data(), ids.data(), lens.data(),
                             static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &d->db,
                             &err) != HS_SUCCESS) {
        if (err) hs_free_compile_error(err);
        d->db = nullptr;
        return;
    }
    if (hs_alloc_scratch(d->db, &d->proto) != HS_SUCCESS) {
        d->proto = nullptr;
        return;
    }
    d->serial = literal_set_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    db_ = std::move(d);
}

LiteralSet::~LiteralSet() = default;

LiteralSet::Outcome LiteralSet::run(std::string_view text, Fn fn, void* ctx) const {
    if (!db_ || text.size() > std::numeric_limits<unsigned>::max()) return Outcome::failed;
    if (text.empty()) return Outcome::finished;  // no literal is empty
    thread_local LiteralScratches scratches;
    hs_scratch_t* scratch = scratches.get(*db_);
    if (!scratch) return Outcome::failed;
    struct Call {
        Fn fn;
        void* ctx;
    } call{fn, ctx};
    const hs_error_t rc = hs_scan(
        db_->db, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
        [](unsigned id, unsigned long long /*from*/, unsigned long long to, unsigned /*flags*/, void* p) -> int {
            const auto* c = static_cast<const Call*>(p);
            return c->fn(c->ctx, id, static_cast<std::size_t>(to)) ? 0 : 1;  // non-zero stops the scan
        },
        &call);
    if (rc == HS_SUCCESS) return Outcome::finished;
    if (rc == HS_SCAN_TERMINATED) return Outcome::stopped;
    return Outcome::failed;
}

}  // namespace hv::regex
