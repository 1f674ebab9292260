#include "secrets/dlp.hpp"

#include <unicode/utf8.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace hv::secrets {
namespace {

constexpr std::string_view kRegisteredAllowed = "DLP: registered key going to authorized destination";
constexpr std::string_view kRegisteredBlocked = "DLP BLOCK: registered API key sent to unauthorized destination";
constexpr std::string_view kProviderAllowed = "DLP: detected key going to legitimate provider";
constexpr std::string_view kProviderBlocked = "DLP BLOCK: API key detected going to wrong provider";
constexpr std::string_view kUnrouted = "DLP WARN: unregistered secret pattern in outbound payload";
constexpr std::string_view kMultiLayerPreview = "[multi-layer encoded data]";

const std::vector<ProviderRoute>& provider_table() {
    static const std::vector<ProviderRoute> t = {
        {"Anthropic API Key", R"(sk-ant-[A-Za-z0-9\-_]{20,})", {"api.anthropic.com", ".anthropic.com", ".claude.ai"},
         SecretKind::AnthropicKey},
        {"OpenAI API Key", R"(sk-[A-Za-z0-9\-_]{20,})", {"api.openai.com", ".openai.com"}, SecretKind::OpenAiKey},
        {"AWS Access Key", R"(AKIA[0-9A-Z]{16})", {".amazonaws.com", ".aws.amazon.com"}, SecretKind::AwsAccessKey},
        {"GitHub Token", R"(gh[pousr]_[A-Za-z0-9_]{36,})", {"api.github.com", "uploads.github.com"},
         SecretKind::GitHubToken},
        {"Slack Token", R"(xox[baprs]-[0-9]{10,}-[0-9A-Za-z\-]{10,})", {"slack.com", ".slack.com"},
         SecretKind::SlackToken},
        {"Stripe Secret Key", R"(sk_(?:live|test)_[A-Za-z0-9]{24,})", {"api.stripe.com"}, SecretKind::GenericApiKey},
        {"Google API Key", R"(AIza[0-9A-Za-z\-_]{35})", {".googleapis.com", "generativelanguage.googleapis.com"},
         SecretKind::GenericApiKey},
    };
    return t;
}

regex::Regex must(std::string_view p) {
    auto r = regex::Regex::compile(p);
    if (!r) std::abort();  // fixed expressions: a failure is a build fault
    return std::move(*r);
}

const regex::MultiRegex& provider_patterns() {
    static const regex::MultiRegex m = [] {
        std::vector<regex::Regex> rows;
        for (const auto& p : provider_table()) rows.push_back(must(p.pattern));
        return regex::MultiRegex(std::move(rows));
    }();
    return m;
}

struct Pii {
    regex::Regex ssn = must(R"(\b(\d{3})-(\d{2})-(\d{4})\b)");
    regex::Regex card = must(R"(\b(\d{13,19})\b)");
    regex::Regex email = must(R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)");
    regex::Regex phone = must(R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)");
    regex::Regex ip = must(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)");
    // The five together, in this order: one scan tells where each row may match, so a text
    // without PII costs one pass instead of five, and one with PII is searched only around it.
    regex::MultiRegex any{{ssn, card, email, phone, ip}};
    enum Row : std::size_t { kSsn, kCard, kEmail, kPhone, kIp };
};
const Pii& pii_patterns() {
    static const Pii p;
    return p;
}

const regex::Regex& b64_re() {
    static const regex::Regex r = must(R"([A-Za-z0-9+/]{40,}={0,2})");
    return r;
}

bool luhn(std::string_view d) {
    int sum = 0;
    bool dbl = false;
    for (std::size_t i = d.size(); i-- > 0;) {
        const char c = d[i];
        if (c < '0' || c > '9') return false;
        int v = c - '0';
        if (dbl) {
            v *= 2;
            if (v > 9) v -= 9;
        }
        sum += v;
        dbl = !dbl;
    }
    return sum % 10 == 0;
}

// One pass: every match replaced by `mask(match)` (nullopt keeps it); returns whether anything
// changed; `counted` is how many matches `count(match)` accepted. `where` is the row's windows
// over `w` (no match lies outside them); `edits` gets the replacements made.
template <class MaskFn, class CountFn>
bool pass(const regex::Regex& re, const regex::Candidates& where, std::string& w, MaskFn mask, CountFn count,
          std::uint64_t& counted, std::vector<regex::Edit>& edits) {
    std::string out;
    bool changed = false;
    std::size_t pos = 0;
    counted = 0;
    edits.clear();
    const std::string_view text = w;
    re.for_each(text, where, [&](const regex::Match& m) {
        if (count(text, m)) ++counted;
        std::optional<std::string> rep = mask(text, m);
        if (rep && *rep != m.text(text)) {
            if (!changed) out.reserve(w.size());
            changed = true;
            out.append(text.substr(pos, m.begin() - pos));
            out += *rep;
            edits.push_back(regex::Edit{m.begin(), m.end(), rep->size()});
            pos = m.end();
        }
        return true;
    });
    if (!changed) return false;
    out.append(text.substr(pos));
    w = std::move(out);
    return true;
}

std::string json_list(std::span<const std::string_view> l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) s += ", ";
        s += '"';
        s += l[i];
        s += '"';
    }
    s += ']';
    return s;
}

// Spans of keys already judged; a later match overlapping one is the same key.
class Claimed {
public:
    bool overlaps(std::size_t b, std::size_t e) const {
        auto it = spans_.lower_bound(e);  // first span beginning at or after e
        if (it == spans_.begin()) return false;
        --it;
        return it->second > b;
    }
    void claim(std::size_t b, std::size_t e) { spans_[b] = std::max(spans_[b], e); }

private:
    std::map<std::size_t, std::size_t> spans_;
};

bool token_cut(char32_t c) {
    return c == '"' || c == '\'' || c == ',' || c == ':' || regex::is_unicode_space(c);
}

// token_cut for the ASCII characters, as a table (the tokenizer's hot path).
const std::array<bool, 128>& ascii_cuts() {
    static const std::array<bool, 128> t = [] {
        std::array<bool, 128> a{};
        for (char32_t c = 0; c < 128; ++c) a[c] = token_cut(c);
        return a;
    }();
    return t;
}

// Offset of `needle` in `hay` at or after `from`, or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// Unicode trim of the decoded blob (the blob itself holds no white space).
std::string_view trim(std::string_view s) {
    auto is_space_at = [&](std::size_t i, std::size_t& len) {
        UChar32 c;
        int32_t j = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
        len = static_cast<std::size_t>(j) - i;
        return c >= 0 && regex::is_unicode_space(static_cast<char32_t>(c));
    };
    std::size_t b = 0, len = 0;
    while (b < s.size() && is_space_at(b, len)) b += len;
    std::size_t e = s.size();
    while (e > b) {
        std::size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (!is_space_at(p, len)) break;
        e = p;
    }
    return s.substr(b, e - b);
}

// The first 200 characters of the decoded text, each run of 6 or more characters without white
// space or any of "',:;=& cut to its first 2 followed by one "*" per further character.
std::string preview(std::string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> chars;  // (offset, length) of each character
    std::size_t i = 0;
    while (i < s.size() && chars.size() < 200) {
        std::size_t j = regex::Regex::next_char(s, i);
        chars.emplace_back(i, j - i);
        i = j;
    }
    auto plain = [&](std::size_t k) {
        const std::string_view c = s.substr(chars[k].first, chars[k].second);
        if (c.size() == 1 && std::string_view("\"',:;=&").find(c[0]) != std::string_view::npos) return false;
        UChar32 cp;
        int32_t p = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(c.data()), p, static_cast<int32_t>(c.size()), cp);
        return !(cp >= 0 && regex::is_unicode_space(static_cast<char32_t>(cp)));
    };
    std::string out;
    for (std::size_t k = 0; k < chars.size();) {
        if (!plain(k)) {
            out.append(s.substr(chars[k].first, chars[k].second));
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < chars.size() && plain(end)) ++end;
        const std::size_t run = end - k;
        for (std::size_t m = k; m < end; ++m) {
            if (run < 6 || m < k + 2) {
                out.append(s.substr(chars[m].first, chars[m].second));
            } else {
                out.push_back('*');
            }
        }
        k = end;
    }
    return out;
}

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::span<const ProviderRoute> provider_routes() { return provider_table(); }

void DlpEngine::load_from_config(const std::vector<config::DlpRouteConfig>& routes) {
    for (const auto& r : routes) {
        const char* v = std::getenv(r.env_var.c_str());
        if (!v || !*v || !utf8::is_valid(v)) continue;
        add_route(r.env_var, v, r.destination);
        log::info(kRouteRegistered, {{"key", r.env_var}, {"dest", r.destination}});
    }
    std::unique_lock lk(mu_);
    configured_ = routes;
}

void DlpEngine::add_route(std::string name, std::string key, std::string destination) {
    std::unique_lock lk(mu_);
    routes_[std::move(name)] = Route{std::move(key), std::move(destination)};
}

bool DlpEngine::remove_route(std::string_view name) {
    std::unique_lock lk(mu_);
    auto it = routes_.find(name);
    if (it == routes_.end()) return false;
    routes_.erase(it);
    return true;
}

void DlpEngine::load_pii_config(const config::PiiSection& pii) {
    ssn_.store(pii.ssn, std::memory_order_relaxed);
    credit_card_.store(pii.credit_card, std::memory_order_relaxed);
    email_.store(pii.email, std::memory_order_relaxed);
    phone_.store(pii.phone, std::memory_order_relaxed);
    ip_address_.store(pii.ip_address, std::memory_order_relaxed);
    action_.store(pii.action, std::memory_order_relaxed);
    log::info(kPiiConfigLoaded, {{"ssn", pii.ssn},
                                 {"credit_card", pii.credit_card},
                                 {"email", pii.email},
                                 {"phone", pii.phone},
                                 {"ip", pii.ip_address},
                                 {"action", config::name(pii.action)}});
}

bool DlpEngine::set_pii(std::string_view type, bool enabled) {
    std::atomic<bool>* sw = type == "ssn"           ? &ssn_
                            : type == "credit_card" ? &credit_card_
                            : type == "email"       ? &email_
                            : type == "phone"       ? &phone_
                            : type == "ip_address"  ? &ip_address_
                                                    : nullptr;
    if (!sw) return false;
    sw->store(enabled, std::memory_order_relaxed);
    log::info(kPiiToggled, {{"pii_type", type}, {"enabled", enabled}});
    return enabled;
}

config::PiiSection DlpEngine::pii() const {
    config::PiiSection p;
    p.ssn = ssn_.load(std::memory_order_relaxed);
    p.credit_card = credit_card_.load(std::memory_order_relaxed);
    p.email = email_.load(std::memory_order_relaxed);
    p.phone = phone_.load(std::memory_order_relaxed);
    p.ip_address = ip_address_.load(std::memory_order_relaxed);
    p.action = action_.load(std::memory_order_relaxed);
    return p;
}

RedactResult DlpEngine::redact(std::string_view text) const {
    const Pii& p = pii_patterns();
    RedactResult r;
    std::string w(text);
    std::uint64_t n = 0;
    auto every = [](std::string_view, const regex::Match&) { return true; };
    const std::array<bool, 5> on = {ssn_.load(std::memory_order_relaxed), credit_card_.load(std::memory_order_relaxed),
                                    email_.load(std::memory_order_relaxed), phone_.load(std::memory_order_relaxed),
                                    ip_address_.load(std::memory_order_relaxed)};
    // Where the rows may match the current text. A pass that masked something changes the text:
    // the rows still to come are then looked for again around its edits.
    std::vector<regex::Candidates> candidates;
    std::vector<regex::Edit> edits;
    bool stale = false;
    std::size_t done = 0;  // rows before this one have had their pass
    auto may_match = [&](Pii::Row row) {
        if (candidates.empty()) {
            candidates = p.any.windows(w);
        } else if (stale) {
            std::vector<bool> wanted(on.size());
            for (std::size_t i = done; i < on.size(); ++i) wanted[i] = on[i];
            candidates = p.any.windows_after(w, edits, std::move(candidates), wanted);
            stale = false;
        }
        done = row + 1;
        return candidates[row].any();
    };
    auto note = [&](bool changed, std::string_view label) {
        if (!changed) return;
        stale = true;
        r.details.push_back(std::string(label) + ":" + std::to_string(n));
        r.count += n;
    };

    if (on[Pii::kSsn] && may_match(Pii::kSsn)) {
        note(pass(
                 p.ssn, candidates[Pii::kSsn], w,
                 [](std::string_view t, const regex::Match& m) {
                     return std::optional<std::string>("***-**-" + std::string(m.text(t, 3)));
                 },
                 every, n, edits),
             "ssn");
    }
    if (on[Pii::kCard] && may_match(Pii::kCard)) {
        const bool changed = pass(
            p.card, candidates[Pii::kCard], w,
            [](std::string_view t, const regex::Match& m) -> std::optional<std::string> {
                const std::string_view d = m.text(t, 1);
                if (!luhn(d)) return std::nullopt;
                return std::string(d.size() - 4, '*') + std::string(d.substr(d.size() - 4));
            },
            [](std::string_view t, const regex::Match& m) { return luhn(m.text(t, 1)); }, n, edits);
        note(changed && n > 0, "credit_card");
    }
    if (on[Pii::kEmail] && may_match(Pii::kEmail)) {
        note(pass(
                 p.email, candidates[Pii::kEmail], w,
                 [](std::string_view t, const regex::Match& m) {
                     const std::string_view s = m.text(t);
                     const std::size_t at = s.find('@');
                     const std::string_view local = s.substr(0, at), domain = s.substr(at);
                     std::string out;
                     if (local.size() < 3) {
                         out.assign(local.size(), '*');
                     } else {
                         out.push_back(local.front());
                         out.append(local.size() - 2, '*');
                         out.push_back(local.back());
                     }
                     out += domain;
                     return std::optional<std::string>(std::move(out));
                 },
                 every, n, edits),
             "email");
    }
    if (on[Pii::kPhone] && may_match(Pii::kPhone)) {
        note(pass(
                 p.phone, candidates[Pii::kPhone], w,
                 [](std::string_view t, const regex::Match& m) -> std::optional<std::string> {
                     std::string digits;
                     for (char c : m.text(t))
                         if (c >= '0' && c <= '9') digits.push_back(c);
                     if (digits.size() < 10) return std::nullopt;
                     return "(***) ***-" + digits.substr(digits.size() - 4);
                 },
                 every, n, edits),
             "phone");
    }
    if (on[Pii::kIp] && may_match(Pii::kIp)) {
        note(pass(
                 p.ip, candidates[Pii::kIp], w,
                 [](std::string_view t, const regex::Match& m) {
                     return std::optional<std::string>("***.***.***." + std::string(m.text(t, 4)));
                 },
                 every, n, edits),
             "ip");
    }
    r.redacted = std::move(w);
    return r;
}

DlpVerdict DlpEngine::inspect(std::string_view payload, std::string_view dest) const {
    Claimed claimed;
    bool found = false;

    // 1. Registered routes, in name order. Only names and destinations leave the lock.
    struct Hit {
        std::string name;
        std::string destination;
    };
    std::vector<Hit> hits;
    {
        std::shared_lock lk(mu_);
        for (const auto& [name, route] : routes_) {
            if (route.key.empty()) continue;
            bool any = false;
            for (std::size_t at = find_bytes(payload, route.key, 0); at != std::string_view::npos;
                 at = find_bytes(payload, route.key, at + route.key.size())) {
                claimed.claim(at, at + route.key.size());
                any = true;
            }
            if (any) hits.push_back({name, route.destination});
        }
    }
    for (const auto& h : hits) {
        found = true;
        const std::string_view allowed[] = {h.destination};
        if (dlp::domain_matches(dest, std::span<const std::string_view>(allowed))) {
            log::debug(kRegisteredAllowed, {{"key", h.name}, {"dest", dest}});
            continue;
        }
        log::warn(kRegisteredBlocked, {{"key", h.name}, {"dest", dest}, {"allowed", h.destination}});
        return {DlpVerdict::Kind::Block,
                "API key '" + h.name + "' sent to '" + std::string(dest) + "' — only allowed to '" + h.destination + "'"};
    }

    // 2. Provider rows, in table order, every match.
    const auto& table = provider_table();
    const auto& multi = provider_patterns();
    const std::vector<bool> cand = multi.candidate_rows(payload);
    for (std::size_t r = 0; r < table.size(); ++r) {
        if (!cand[r]) continue;
        const ProviderRoute& row = table[r];
        const bool ok = dlp::domain_matches(dest, std::span<const std::string_view>(row.allowed));
        bool misrouted = false, seen = false;
        multi.rows()[r].for_each(payload, [&](const regex::Match& m) {
            if (claimed.overlaps(m.begin(), m.end())) return true;
            claimed.claim(m.begin(), m.end());
            seen = true;
            if (!ok) misrouted = true;
            return !misrouted;
        });
        if (!seen) continue;
        found = true;
        if (ok) {
            log::debug(kProviderAllowed, {{"provider", row.name}, {"dest", dest}});
            continue;
        }
        const std::string list = json_list(row.allowed);
        log::warn(kProviderBlocked, {{"provider", row.name}, {"dest", dest}, {"allowed", list}});
        return {DlpVerdict::Kind::Block,
                std::string(row.name) + " detected in request to '" + std::string(dest) + "' — only allowed to " + list};
    }
    if (found) return {};

    // 3. Unrouted secrets: tokens of 20 bytes or more, cut at white space, quotes, commas, colons.
    std::size_t start = 0, i = 0;
    const auto& cuts = ascii_cuts();
    auto judge = [&](std::size_t b, std::size_t e) -> std::optional<DlpVerdict> {
        if (e - b < 20) return std::nullopt;
        auto kind = detector::classify(payload.substr(b, e - b));
        if (!kind) return std::nullopt;
        log::warn(kUnrouted, {{"dest", dest}, {"key_kind", debug_name(*kind)}});
        return DlpVerdict{DlpVerdict::Kind::Warn, std::string(debug_name(*kind)) + " pattern detected in request to '" +
                                                      std::string(dest) + "' (no route configured — allowing)"};
    };
    while (i < payload.size()) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        std::size_t next;
        bool cut;
        if (c < 0x80) {
            next = i + 1;
            cut = cuts[c];
        } else {
            UChar32 cp;
            int32_t j = static_cast<int32_t>(i);
            U8_NEXT(reinterpret_cast<const uint8_t*>(payload.data()), j, static_cast<int32_t>(payload.size()), cp);
            next = static_cast<std::size_t>(j);
            cut = cp >= 0 && token_cut(static_cast<char32_t>(cp));
        }
        if (cut) {
            if (auto v = judge(start, i)) return *v;
            start = next;
        }
        i = next;
    }
    if (auto v = judge(start, payload.size())) return *v;
    return {};
}

std::vector<config::DlpRouteConfig> DlpEngine::configured_routes() const {
    std::shared_lock lk(mu_);
    return configured_;
}

std::size_t DlpEngine::route_count() const {
    std::shared_lock lk(mu_);
    return routes_.size();
}

bool DlpEngine::has_route(std::string_view name) const {
    std::shared_lock lk(mu_);
    return routes_.find(name) != routes_.end();
}

namespace dlp {

bool domain_matches(std::string_view host, std::span<const std::string_view> allowed) {
    for (std::string_view e : allowed) {
        if (!e.empty() && e.front() == '.') {
            if (host.ends_with(e) || host == e.substr(1)) return true;
        } else if (host == e) {
            return true;
        }
    }
    return false;
}

bool domain_matches(std::string_view host, std::span<const std::string> allowed) {
    std::vector<std::string_view> v(allowed.begin(), allowed.end());
    return domain_matches(host, std::span<const std::string_view>(v));
}

std::string format_allowed(std::span<const std::string_view> allowed) { return json_list(allowed); }

std::optional<std::string> decode_base64_strict(std::string_view t) {
    if (t.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(t.size() / 4 * 3);
    for (std::size_t i = 0; i < t.size(); i += 4) {
        const bool last = i + 4 == t.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(t[i + k]);
            if (c == '=') {
                if (!last || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        if (pad == 2 && (v[1] & 0x0F)) return std::nullopt;  // non-zero trailing bits
        if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

std::optional<Base64ExfilFinding> detect_base64_exfil(std::string_view text) {
    std::optional<Base64ExfilFinding> result;
    b64_re().for_each(text, [&](const regex::Match& m) {
        std::string current(m.text(text));
        std::uint32_t depth = 0;
        int redecodes = 0;
        for (;;) {
            auto decoded = decode_base64_strict(trim(current));
            if (!decoded) break;
            ++depth;
            if (!utf8::is_valid(*decoded)) break;
            const std::string_view s = *decoded;
            std::vector<std::string> reasons;
            if (s.find("sk-") != s.npos || s.find("AKIA") != s.npos) reasons.emplace_back("API key pattern in decoded content");
            if (s.find("password") != s.npos || s.find("secret") != s.npos || s.find("token") != s.npos ||
                s.find("credential") != s.npos)
                reasons.emplace_back("Credential keyword in decoded content");
            if (s.find("BEGIN") != s.npos && s.find("PRIVATE KEY") != s.npos)
                reasons.emplace_back("Private key in decoded content");
            if (s.find('@') != s.npos && s.find('.') != s.npos) reasons.emplace_back("Email pattern in decoded content");
            if (!reasons.empty()) {
                result = Base64ExfilFinding{preview(s), std::move(reasons), depth};
                return false;
            }
            if (!b64_re().find(s)) break;
            if (++redecodes >= 5) break;
            current = std::move(*decoded);
        }
        if (depth > 2) {
            result = Base64ExfilFinding{std::string(kMultiLayerPreview),
                                        {std::to_string(depth) + "-layer base64 encoding detected — likely obfuscated exfil"},
                                        depth};
            return false;
        }
        return true;
    });
    return result;
}

bool is_archive_tool(std::string_view name) {
    static constexpr std::string_view kTools[] = {"tar", "gzip", "bzip2", "xz",    "zip",  "7z",  "7za",
                                                  "7zr", "rar",  "unrar", "zstd", "lz4", "pigz", "gunzip"};
    const auto slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return std::find(std::begin(kTools), std::end(kTools), base) != std::end(kTools);
}

}  // namespace dlp
}  // namespace hv::secrets
