#include "scanner/model_armor.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/safe_open.hpp"

namespace hv::scanner {

// A named namespace: the scanner's sources share unity batches.
namespace model_armor_remote {

constexpr std::string_view kMatchFound = "MATCH_FOUND";
constexpr std::string_view kLow = "LOW";
constexpr std::string_view kFallbackSignal = "Halvorin Pro: content flagged (unspecified filter)";
constexpr std::size_t kSnippetChars = 200;

// The member `key` of an object, or null (also when `v` is not an object).
const json::Value* member(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(std::string(key));
    return it == v->end() ? nullptr : &*it;
}

bool is_match(const json::Value* match_state) {
    return match_state && match_state->is_string() && match_state->get_ref<const std::string&>() == kMatchFound;
}

// A level string; absent or not a string reads as "LOW".
std::string level_of(const json::Value* level) {
    if (level && level->is_string()) return level->get<std::string>();
    return std::string(kLow);
}

float prompt_injection_confidence(std::string_view level) {
    if (level == "HIGH") return 0.95f;
    if (level == "MEDIUM_AND_ABOVE" || level == "MEDIUM") return 0.7f;
    if (level == "LOW_AND_ABOVE" || level == "LOW") return 0.4f;
    return 0.3f;
}

float rai_confidence(std::string_view level) {
    if (level == "HIGH") return 0.9f;
    if (level == "MEDIUM_AND_ABOVE" || level == "MEDIUM") return 0.6f;
    return 0.3f;
}

// The byte length of the first `chars` characters of valid UTF-8.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (seen == chars) return i;
        ++seen;
    }
    return s.size();
}

// The first `chars` characters of `text` as valid UTF-8 (a bad sequence counts as one U+FFFD).
std::string first_chars(std::string_view text, std::size_t chars) {
    const std::string_view ascii_head = text.substr(0, std::min(text.size(), chars));
    if (utf8::is_ascii(ascii_head)) return std::string(ascii_head);
    // No character takes more than four bytes, so this much of the text holds them all.
    const std::string head = utf8::sanitize(text.substr(0, std::min(text.size(), chars * 4)));
    return head.substr(0, prefix_bytes(head, chars));
}

bool is_loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Why the credential must not go to `url`, or none. The URL is read as the transfer would read
// it (a URL without a scheme counts as http), and one that does not parse sends nothing either.
std::optional<std::string> refuse_endpoint(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::string("out of memory");
    std::optional<std::string> why;
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        why = "invalid endpoint URL: " + std::string(curl_url_strerror(rc));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
            curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
            why = std::string("invalid endpoint URL: no scheme or host");
        } else if (std::string_view(scheme) == "http" && !is_loopback_host(host)) {
            why = std::string(kPlainHttpRefused);
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return why;
}

async::Task<std::optional<InjectionFinding>> no_finding() { co_return std::nullopt; }

async::Task<std::optional<InjectionFinding>> keep_client(std::shared_ptr<ModelArmorClient> client,
                                                         async::Task<std::optional<InjectionFinding>> scan) {
    co_return co_await std::move(scan);
}

std::string path_text(const std::filesystem::path& path) { return utf8::sanitize(path.native()); }

// What the file scan does before the remote stage: the text (bytes that are not UTF-8 as
// U+FFFD) and its heuristic finding. No text when the file cannot be read or is too large.
struct LocalPart {
    std::optional<std::string> text;
    std::optional<InjectionFinding> heuristic;
};

LocalPart scan_text(std::optional<std::string> text) {
    LocalPart out;
    if (!text) return out;
    out.heuristic = heuristic_scan(*text);
    out.text = std::move(text);
    return out;
}

LocalPart read_and_scan(const std::filesystem::path& path) {
    auto fd = safe_open::open_scanned(path, safe_open::Want::File);
    if (!fd) return {};
    auto bytes = fscache::read(fd->get(), kInjectionFileMaxBytes);
    if (!bytes) return {};
    return scan_text(utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes));
}

async::Task<LocalPart> local_part(std::filesystem::path path, std::optional<async::Executor> blocking) {
    if (!blocking) co_return read_and_scan(path);
    // Named before the co_await: see async::run_blocking.
    auto work = [p = std::move(path)] { return read_and_scan(p); };
    co_return co_await async::run_blocking(*blocking, std::move(work));
}

async::Task<LocalPart> local_part_of_text(std::optional<std::string> text, std::optional<async::Executor> blocking) {
    if (!blocking || !text) co_return scan_text(std::move(text));
    auto work = [t = std::move(text)]() mutable { return scan_text(std::move(t)); };
    co_return co_await async::run_blocking(*blocking, std::move(work));
}

std::mutex g_skill_scan_mu;
std::optional<SkillScanMa> g_skill_scan;

}  // namespace model_armor_remote

// What scan_prompt hands to the exchange: everything it needs, owned.
struct ModelArmorClient::Outgoing {
    std::string credential;
    std::string body;
    std::string snippet_source;  // the first 200 characters of the text sent
};

ModelArmorClient::ModelArmorClient(config::ModelArmorConfig config, std::shared_ptr<TokenSlot> token)
    : config_(std::move(config)), token_(token ? std::move(token) : std::make_shared<TokenSlot>()) {}

ModelArmorClient::~ModelArmorClient() = default;

std::shared_ptr<ModelArmorClient> ModelArmorClient::create(config::ModelArmorConfig config) {
    return std::make_shared<ModelArmorClient>(std::move(config), std::make_shared<TokenSlot>());
}

std::shared_ptr<ModelArmorClient> ModelArmorClient::with_auth_token(config::ModelArmorConfig config,
                                                                    std::shared_ptr<TokenSlot> token) {
    return std::make_shared<ModelArmorClient>(std::move(config), std::move(token));
}

std::shared_ptr<http::Client> ModelArmorClient::http() const {
    std::call_once(http_once_, [this] {
        http::Client::Options options;
        options.max_idle_connections = kRemoteScanIdleConnections;
        http_ = http::Client::create(std::move(options));
    });
    return http_;
}

async::Task<std::optional<InjectionFinding>> ModelArmorClient::scan_prompt(std::string_view text) const {
    namespace r = model_armor_remote;
    if (config_.mode == config::ModelArmorMode::Heuristic) return r::no_finding();
    std::optional<std::string> credential = token_->get();
    if (!credential || credential->empty()) {
        log::debug(kProNoToken);
        return r::no_finding();
    }
    auto out = std::make_shared<Outgoing>();
    out->credential = std::move(*credential);
    const std::string sent = r::first_chars(text, kRemoteScanMaxChars);
    out->snippet_source = sent.substr(0, r::prefix_bytes(sent, r::kSnippetChars));
    json::Writer w(out->body);
    w.begin_object();
    w.key("text");
    w.string(sent);
    w.key("scan_type");
    w.string("prompt");
    w.end_object();
    return scan_prompt_pro(std::move(out));
}

async::Task<std::optional<InjectionFinding>> ModelArmorClient::scan_prompt_pro(std::shared_ptr<Outgoing> out) const {
    namespace r = model_armor_remote;
    if (auto why = r::refuse_endpoint(config_.proxy_endpoint)) {
        log::warn(kProxyRequestFailed, {{"err", *why}});
        co_return std::nullopt;
    }
    http::Request req;
    req.method = "POST";
    req.url = config_.proxy_endpoint;
    req.headers = {{"Authorization", "Bearer " + out->credential}, {"Content-Type", "application/json"}};
    req.body = std::move(out->body);
    req.timeout = kRemoteScanTimeout;
    req.connect_timeout = kRemoteScanTimeout;
    req.max_body = kRemoteReplyMaxBytes;
    req.partial_replies = true;
    out->credential.clear();

    std::shared_ptr<http::Client> client = http();
    auto reply = co_await http::fetch(*client, std::move(req));
    if (!reply) {
        log::warn(kProxyRequestFailed, {{"err", reply.error().to_string()}});
        co_return std::nullopt;
    }
    if (reply->status == 401) {
        log::warn(kProUnauthorized);
        co_return std::nullopt;
    }
    if (reply->status < 200 || reply->status > 299) {
        log::warn(kProxyUnexpected, {{"status", http::status_text(reply->status)}});
        co_return std::nullopt;
    }
    if (reply->broke_off) {
        log::warn(kProxyParseFailed, {{"err", *reply->broke_off}});
        co_return std::nullopt;
    }
    if (reply->truncated) {
        log::warn(kProxyParseFailed,
                  {{"err", "reply body exceeds " + std::to_string(kRemoteReplyMaxBytes) + " bytes"}});
        co_return std::nullopt;
    }
    auto doc = json::parse(reply->body, json::Duplicates::Reject);
    if (!doc) {
        log::warn(kProxyParseFailed, {{"err", doc.error().to_string()}});
        co_return std::nullopt;
    }
    co_return parse_sanitization_result(*doc, out->snippet_source);
}

std::optional<InjectionFinding> ModelArmorClient::parse_sanitization_result(const json::Value& reply,
                                                                            std::string_view text) {
    namespace r = model_armor_remote;
    const json::Value* result = r::member(&reply, "sanitizationResult");
    if (!r::is_match(r::member(result, "filterMatchState"))) return std::nullopt;

    InjectionFinding f;
    f.verdict = InjectionVerdict::Unsafe;
    f.confidence = 0.0f;
    const json::Value* filters = r::member(result, "filterResults");

    const json::Value* pi = r::member(r::member(filters, "pi_and_jailbreak"), "piAndJailbreakFilterResult");
    if (r::is_match(r::member(pi, "matchState"))) {
        const std::string level = r::level_of(r::member(pi, "confidenceLevel"));
        f.signals.push_back("Halvorin Pro: prompt injection/jailbreak (" + level + " confidence)");
        f.verdict = InjectionVerdict::InjectionDetected;
        f.confidence = r::prompt_injection_confidence(level);
    }

    const json::Value* rai = r::member(r::member(filters, "rai"), "raiFilterResult");
    const json::Value* categories = r::member(rai, "raiFilterTypeResults");
    if (r::is_match(r::member(rai, "matchState")) && categories && categories->is_object()) {
        for (const auto& [name, category] : categories->items()) {
            if (!r::is_match(r::member(&category, "matchState"))) continue;
            const std::string level = r::level_of(r::member(&category, "confidenceLevel"));
            f.signals.push_back("RAI violation: " + name + " (" + level + ")");
            f.confidence = std::max(f.confidence, r::rai_confidence(level));
        }
    }

    const json::Value* uris = r::member(r::member(filters, "malicious_uris"), "maliciousUriFilterResult");
    if (r::is_match(r::member(uris, "matchState"))) {
        f.signals.emplace_back("Malicious URI detected");
        f.confidence = std::max(f.confidence, 0.85f);
    }

    if (f.signals.empty()) {
        f.signals.emplace_back(r::kFallbackSignal);
        f.confidence = 0.5f;
    }
    f.snippet = std::string(text.substr(0, r::prefix_bytes(text, r::kSnippetChars)));
    f.source = std::string(kSourcePro);
    return f;
}

void init_skill_scan_ma(std::optional<config::ModelArmorConfig> config, std::shared_ptr<TokenSlot> token) {
    namespace r = model_armor_remote;
    std::lock_guard lk(r::g_skill_scan_mu);
    if (r::g_skill_scan) return;
    r::g_skill_scan = SkillScanMa{std::move(config), token ? std::move(token) : std::make_shared<TokenSlot>()};
}

std::optional<SkillScanMa> skill_scan_ma() {
    namespace r = model_armor_remote;
    std::lock_guard lk(r::g_skill_scan_mu);
    return r::g_skill_scan;
}

std::shared_ptr<ModelArmorClient> skill_scan_client() {
    auto settings = skill_scan_ma();
    if (!settings || !settings->config) return nullptr;
    return ModelArmorClient::with_auth_token(std::move(*settings->config), std::move(settings->token));
}

async::Task<std::optional<InjectionFinding>> model_armor_scan(std::string_view text,
                                                              const config::ModelArmorConfig& config) {
    auto settings = skill_scan_ma();
    auto client = ModelArmorClient::with_auth_token(config, settings ? settings->token : std::make_shared<TokenSlot>());
    auto scan = client->scan_prompt(text);
    return model_armor_remote::keep_client(std::move(client), std::move(scan));
}

ModelArmorReport injection_report(std::string path, std::string scanned_at, std::optional<InjectionFinding> remote,
                                  std::optional<InjectionFinding> heuristic) {
    ModelArmorReport report;
    report.path = std::move(path);
    report.scanned_at = std::move(scanned_at);
    if (remote) report.findings.push_back(std::move(*remote));
    // A remote verdict replaces the local one.
    if (heuristic && (report.findings.empty() || report.findings.front().source != kSourcePro))
        report.findings.push_back(std::move(*heuristic));
    report.clean = report.findings.empty();
    return report;
}

async::Task<ModelArmorReport> scan_text_for_injection(std::string path_text, std::string scanned_at,
                                                      std::optional<std::string> text,
                                                      std::shared_ptr<ModelArmorClient> client,
                                                      std::optional<async::Executor> blocking) {
    namespace r = model_armor_remote;
    r::LocalPart local = co_await r::local_part_of_text(std::move(text), std::move(blocking));
    if (!local.text) co_return injection_report(std::move(path_text), std::move(scanned_at), std::nullopt, std::nullopt);
    std::optional<InjectionFinding> remote;
    if (client) remote = co_await client->scan_prompt(*local.text);
    co_return injection_report(std::move(path_text), std::move(scanned_at), std::move(remote), std::move(local.heuristic));
}

async::Task<ModelArmorReport> scan_file_for_injection(std::filesystem::path path,
                                                      std::optional<config::ModelArmorConfig> config,
                                                      std::optional<async::Executor> blocking) {
    namespace r = model_armor_remote;
    std::string shown = r::path_text(path);
    std::string scanned_at = time::format_offset(time::now());
    r::LocalPart local = co_await r::local_part(std::move(path), std::move(blocking));
    if (!local.text) co_return injection_report(std::move(shown), std::move(scanned_at), std::nullopt, std::nullopt);
    std::optional<InjectionFinding> remote;
    if (config) remote = co_await model_armor_scan(*local.text, *config);
    co_return injection_report(std::move(shown), std::move(scanned_at), std::move(remote), std::move(local.heuristic));
}

async::Task<ModelArmorReport> scan_file_for_injection_with_client(std::filesystem::path path,
                                                                  std::shared_ptr<ModelArmorClient> client,
                                                                  std::optional<async::Executor> blocking) {
    namespace r = model_armor_remote;
    std::string shown = r::path_text(path);
    std::string scanned_at = time::format_offset(time::now());
    r::LocalPart local = co_await r::local_part(std::move(path), std::move(blocking));
    if (!local.text) co_return injection_report(std::move(shown), std::move(scanned_at), std::nullopt, std::nullopt);
    std::optional<InjectionFinding> remote;
    if (client) remote = co_await client->scan_prompt(*local.text);
    co_return injection_report(std::move(shown), std::move(scanned_at), std::move(remote), std::move(local.heuristic));
}

}  // namespace hv::scanner
