#include "scanner/patterns/chain.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "common/utf8.hpp"

namespace hv::scanner::patterns {

namespace {

using Occ = std::pair<std::uint32_t, std::uint32_t>;  // [begin, end) of one token match

bool ch_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// For gap starts p that never decrease: the furthest place a gap of at most `chars` characters
// other than a line feed that starts at p can end.
class GapEnd {
public:
    GapEnd(std::string_view text, std::size_t chars) : text_(text), chars_(chars) {}

    std::size_t operator()(std::size_t p) {
        const std::size_t n = text_.size();
        if (first_ || newline_ < p) {
            first_ = false;
            const void* nl = p < n ? std::memchr(text_.data() + p, '\n', n - p) : nullptr;
            newline_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : n;
        }
        if (p >= end_) {
            end_ = p;
            count_ = 0;
        } else {
            for (std::size_t i = start_; i < p; ++i) count_ -= !ch_continuation(text_[i]);
        }
        start_ = p;
        while (count_ < chars_ && end_ < n) {
            ++end_;
            while (end_ < n && ch_continuation(text_[end_])) ++end_;
            ++count_;
        }
        return std::min(end_, newline_);
    }

private:
    std::string_view text_;
    std::size_t chars_;
    std::size_t start_ = 0;  // the last gap start
    std::size_t end_ = 0;    // `count_` characters after start_
    std::size_t count_ = 0;
    std::size_t newline_ = 0;
    bool first_ = true;
};

}  // namespace

Result<ChainMatcher> ChainMatcher::compile(const ChainSpec& chain, std::string_view prefix) {
    if (chain.tokens.size() < 2 || chain.gaps.size() + 1 != chain.tokens.size())
        return fail("a chain needs one gap less than tokens, and two tokens at least");
    ChainMatcher m;
    for (const std::string_view t : chain.tokens) {
        auto re = regex::Regex::compile(std::string(prefix) + std::string(t));
        if (!re) return fail(std::move(re.error()));
        m.tokens_.push_back(std::move(*re));
    }
    m.gaps_.assign(chain.gaps.begin(), chain.gaps.end());
    return m;
}

ChainMatcher::Outcome ChainMatcher::matches(std::string_view text, std::size_t limit, std::vector<Span>& out,
                                            std::size_t* given_up) const {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() || !utf8::is_valid(text)) return Outcome::not_applicable;
    const std::size_t levels = tokens_.size();
    const std::size_t windows = text.size() / kChainWindowBytes + 1;
    std::vector<std::uint32_t> counted(windows, 0);  // token matches beginning in each window
    std::vector<bool> dropped(windows, false);
    std::size_t dropped_count = 0;
    // The first character boundary at or after the start of window w.
    const auto window_start = [&](std::size_t w) {
        std::size_t p = std::min(text.size(), w * kChainWindowBytes);
        while (p < text.size() && ch_continuation(text[p])) ++p;
        return p;
    };
    std::vector<std::vector<Occ>> occ(levels);
    for (std::size_t i = 0; i < levels; ++i) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto m = tokens_[i].find(text, pos);
            if (!m) break;
            const std::size_t w = m->begin() / kChainWindowBytes;
            if (!dropped[w] && ++counted[w] > kMaxChainTokens) {
                dropped[w] = true;
                ++dropped_count;
            }
            if (dropped[w]) {
                pos = window_start(w + 1);
                if (pos >= text.size()) break;
                continue;
            }
            occ[i].emplace_back(static_cast<std::uint32_t>(m->begin()), static_cast<std::uint32_t>(m->end()));
            pos = m->end() > m->begin() ? m->end() : regex::Regex::next_char(text, m->end());
        }
        if (given_up) *given_up = dropped_count;
        if (occ[i].empty()) return Outcome::done;  // no chain without this token
    }
    if (dropped_count > 0) {
        // What was taken in a window before it was given up goes too.
        for (auto& level : occ)
            std::erase_if(level, [&](const Occ& o) { return dropped[o.first / kChainWindowBytes]; });
    }
    for (const auto& level : occ)
        if (level.empty()) return Outcome::done;  // no chain without this token

    // next[i][j]: for token j of level i, the token of level i + 1 its chain goes on with (the
    // furthest one within the gap whose own chain completes), or -1 when none does.
    std::vector<std::vector<std::int32_t>> next(levels - 1);
    std::vector<std::int32_t> last_complete;  // per token of level i + 1: the last complete one up to it
    for (std::size_t i = levels - 1; i-- > 0;) {
        const auto& ahead = occ[i + 1];
        last_complete.assign(ahead.size(), -1);
        for (std::size_t j = 0; j < ahead.size(); ++j) {
            const bool complete = i + 1 == levels - 1 || next[i + 1][j] >= 0;
            last_complete[j] = complete ? static_cast<std::int32_t>(j) : (j > 0 ? last_complete[j - 1] : -1);
        }
        GapEnd gap_end(text, gaps_[i]);
        std::size_t reach = 0;  // tokens of level i + 1 that begin within the current gap's end
        next[i].assign(occ[i].size(), -1);
        for (std::size_t j = 0; j < occ[i].size(); ++j) {
            const std::size_t from = occ[i][j].second;
            const std::size_t to = gap_end(from);
            while (reach < ahead.size() && ahead[reach].first <= to) ++reach;
            if (reach == 0) continue;
            const std::int32_t k = last_complete[reach - 1];
            if (k >= 0 && ahead[static_cast<std::size_t>(k)].first >= from) next[i][j] = k;
        }
    }

    std::size_t pos = 0;
    for (std::size_t j = 0; j < occ[0].size() && out.size() < limit; ++j) {
        if (occ[0][j].first < pos || next[0][j] < 0) continue;
        std::size_t at = static_cast<std::size_t>(next[0][j]);
        for (std::size_t i = 1; i + 1 < levels; ++i) at = static_cast<std::size_t>(next[i][at]);
        const Span s{occ[0][j].first, occ[levels - 1][at].second};
        out.push_back(s);
        pos = s.end;
    }
    return Outcome::done;
}

}  // namespace hv::scanner::patterns
