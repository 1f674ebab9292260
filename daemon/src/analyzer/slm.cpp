#include "analyzer/slm.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/thread_pool.hpp>

#include "analyzer/dataset.hpp"
#include "analyzer/judge_prompt.hpp"
#include "analyzer/provenance_graph.hpp"
#include "analyzer/tool_call.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/vendor.hpp"

namespace hv::analyzer {

namespace {

using config::SlmMode;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultDatasetPath = "/var/lib/halvorin/dataset/security-graph.jsonl";
constexpr std::string_view kDefaultEdgeModelPath = "/var/lib/halvorin/models/security-brain.litertlm";
constexpr uint64_t kDefaultDatasetMax = uint64_t{256} << 20;
constexpr size_t kMaxL0RulesPerVerdict = 4;

constexpr std::string_view kExporterFailed = "dataset capture requested but exporter failed to start";
constexpr std::string_view kBrainLoaded = "edge security brain loaded";
constexpr std::string_view kBrainUnavailable = "edge security brain unavailable";
constexpr std::string_view kDisabled = "SLM analyzer disabled";
constexpr std::string_view kOllamaOfflineSuffix = " (ollama offline)";
constexpr std::string_view kNoApiKeySuffix = " (no api key)";
constexpr std::string_view kUnavailableSuffix = " (unavailable)";
constexpr std::string_view kLocalConnected = "SLM local mode — ollama connected";
constexpr std::string_view kLocalUnreachable = "SLM local mode — ollama not reachable at 127.0.0.1:11434";
constexpr std::string_view kCloudConfigured = "SLM cloud mode — Gemini API configured";
constexpr std::string_view kCloudNoKey = "SLM cloud mode — no GEMINI_API_KEY set (env var or config)";
constexpr std::string_view kEdgeReady = "SLM edge mode — on-device security brain ready (LiteRT-LM)";
constexpr std::string_view kEdgeNotLoaded = "SLM edge mode — security brain not loaded (see earlier warning)";
constexpr std::string_view kLocalUnavailable = "SLM local: ollama not available for graph analysis";
constexpr std::string_view kCloudUnavailable = "SLM cloud: Gemini API not configured";
constexpr std::string_view kEdgeUnavailable = "SLM edge: security brain not loaded";
constexpr std::string_view kNoChannel = "judgment compiled L0 rules but no eBPF channel attached (non-root / loader down)";
constexpr std::string_view kRulePushed = "edge brain compiled L0 eBPF rule";
constexpr std::string_view kRulePushFailed = "failed to push compiled L0 rule";
constexpr std::string_view kRuleRefused = "edge brain L0 rule refused";
constexpr std::string_view kLocalRequestFailed = "SLM local: ollama request failed";
constexpr std::string_view kLocalParseFailed = "SLM local: failed to parse ollama response";
constexpr std::string_view kLocalEmpty = "SLM local: empty response from ollama";
constexpr std::string_view kLocalDone = "SLM local: analysis complete";
constexpr std::string_view kCloudRequestFailed = "SLM cloud: Gemini API request failed";
constexpr std::string_view kCloudNonSuccess = "SLM cloud: Gemini API non-success";
constexpr std::string_view kCloudParseFailed = "SLM cloud: failed to parse Gemini response";
constexpr std::string_view kCloudEmpty = "SLM cloud: empty response from Gemini";
constexpr std::string_view kCloudDone = "SLM cloud: Gemini analysis complete";
constexpr std::string_view kEdgePanicked = "edge brain task panicked";
constexpr std::string_view kEdgeFailed = "edge brain inference failed";
constexpr std::string_view kEdgeNotToolCall = "edge brain output was not a valid tool call";
constexpr std::string_view kEdgeToolCall = "edge brain emitted tool call";
constexpr std::string_view kEdgeSystemPrompt =
    "You are Halvorin's on-device security engineer. You are given a provenance graph describing an AI agent's "
    "recent kernel-level behavior (processes, file access, network, LLM responses, attack chains) and its "
    "expected baseline. Decide the single correct defensive action and call exactly one tool: allow, alert, "
    "block, quarantine, or escalate.";

std::string oversize_text() { return "reply body exceeds " + std::to_string(kMaxModelReply) + " bytes"; }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    if (what.empty()) return text;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The verdict a backend's reply text gives: action and score parsed from it, the text kept.
SlmVerdict verdict_from_text(std::string text, const std::string& model, uint64_t latency) {
    const auto [action, score] = parse_verdict(text);
    SlmVerdict v;
    v.risk_score = score;
    v.explanation = std::move(text);
    v.action = action;
    v.model = model;
    v.latency_ms = latency;
    return v;
}

bool slm_contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view source_name(SlmMode mode) {
    switch (mode) {
        case SlmMode::Local: return "ollama";
        case SlmMode::Cloud: return "gemini";
        case SlmMode::Edge: return "edge";
        case SlmMode::Off: break;
    }
    return "off";
}

std::string_view push_error(async::TrySend r) { return r == async::TrySend::Full ? "channel full" : "channel closed"; }

ebpf_loader::EbpfCommand command_of(const L0Rule& rule) {
    if (auto* f = std::get_if<L0Rule::BlockFile>(&rule.value)) return ebpf_loader::EbpfCommand::BlockFile{f->path};
    if (auto* i = std::get_if<L0Rule::BlockIp>(&rule.value)) return ebpf_loader::EbpfCommand::BlockIp{i->ip};
    return ebpf_loader::EbpfCommand::ContainPid{std::get<L0Rule::ContainPid>(rule.value).pid};
}

}  // namespace

std::optional<uint32_t> extract_risk_score(std::string_view reply) {
    size_t pos = 0;
    while (pos <= reply.size()) {
        size_t end = reply.find('\n', pos);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = reply.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string upper = utf8::to_upper(line);
        if (slm_contains(upper, "RISK SCORE") || slm_contains(upper, "RISK:")) {
            for (size_t i = 0; i < line.size();) {
                if (line[i] < '0' || line[i] > '9') {
                    ++i;
                    continue;
                }
                size_t j = i;
                while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
                uint32_t v = 0;
                const auto [p, ec] = std::from_chars(line.data() + i, line.data() + j, v);
                if (ec == std::errc() && p == line.data() + j && v <= 100) return v;
                i = j;
            }
        }
        if (end == reply.size()) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::pair<SlmAction, uint32_t> parse_verdict(std::string_view reply) {
    const std::string upper = utf8::to_upper(reply);
    struct Row {
        std::string_view a, b;
        SlmAction action;
        uint32_t score;
    };
    static constexpr Row kRows[] = {
        {"VERDICT: MALICIOUS", "VERDICT:MALICIOUS", SlmAction::Block, 85},
        {"VERDICT: SUSPICIOUS", "VERDICT:SUSPICIOUS", SlmAction::Alert, 45},
        {"VERDICT: BENIGN", "VERDICT:BENIGN", SlmAction::Allow, 5},
        {"MALICIOUS", "MALICIOUS", SlmAction::Block, 75},
        {"SUSPICIOUS", "SUSPICIOUS", SlmAction::Alert, 40},
    };
    SlmAction action = SlmAction::Allow;
    uint32_t fallback = 10;
    for (const auto& row : kRows) {
        if (slm_contains(upper, row.a) || slm_contains(upper, row.b)) {
            action = row.action;
            fallback = row.score;
            break;
        }
    }
    return {action, extract_risk_score(reply).value_or(fallback)};
}

std::string truncate_log(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

struct SlmAnalyzer::State {
    Options opts;
    std::unique_ptr<boost::asio::thread_pool> own_pool;

    mutable std::shared_mutex avail_mu;
    bool available = false;
    std::optional<std::string> label;

    mutable std::shared_mutex l0_mu;
    std::optional<ebpf_loader::CommandSender> l0;

    std::shared_ptr<DatasetExporter> exporter;
    std::shared_ptr<EdgeBrain> brain;
    std::vector<std::filesystem::path> own_paths;

    async::Executor blocking() {
        if (opts.blocking) return *opts.blocking;
        return own_pool->get_executor();
    }
};

SlmAnalyzer::SlmAnalyzer(config::SlmConfig config, Options options)
    : config_(std::move(config)), st_(std::make_shared<State>()) {
    st_->opts = std::move(options);
    if (!st_->opts.http) st_->opts.http = http::Client::create();
    if (!st_->opts.getenv) {
        st_->opts.getenv = [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        };
    }
    if (!st_->opts.load_brain) st_->opts.load_brain = &EdgeBrain::load;

    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) st_->own_paths.push_back(exe);
    st_->own_paths.push_back(config::config_path());
    for (auto dir : {"/etc/halvorin", "/var/lib/halvorin", "/var/run/halvorin", "/usr/lib/halvorin"})
        st_->own_paths.push_back(paths::sys(dir));

    if (config_.capture_dataset) {
        const std::filesystem::path path =
            config_.dataset_path ? std::filesystem::path(*config_.dataset_path) : paths::sys(kDefaultDatasetPath);
        uint64_t cap = kDefaultDatasetMax;
        if (config_.dataset_max_mb) {
            const uint64_t mb = *config_.dataset_max_mb;
            cap = mb > std::numeric_limits<uint64_t>::max() / 1'048'576 ? std::numeric_limits<uint64_t>::max()
                                                                        : mb * 1'048'576;
        }
        st_->own_paths.push_back(path);
        st_->own_paths.push_back(rotated_path(path));
        auto spawned = DatasetExporter::spawn(path, cap);
        if (spawned)
            st_->exporter = std::move(*spawned);
        else
            log::error(kExporterFailed, {{"path", path}, {"error", spawned.error()}});
    }
    if (config_.mode == SlmMode::Edge) {
        const std::filesystem::path path = config_.edge_model_path ? std::filesystem::path(*config_.edge_model_path)
                                                                   : paths::sys(kDefaultEdgeModelPath);
        st_->own_paths.push_back(path);
        auto loaded = st_->opts.load_brain(path);
        if (loaded && *loaded) {
            st_->brain = std::move(*loaded);
            if (!st_->opts.blocking) st_->own_pool = std::make_unique<boost::asio::thread_pool>(2);
            log::info(kBrainLoaded, {{"path", path}});
        } else {
            log::warn(kBrainUnavailable, {{"path", path}, {"error", loaded ? std::string("no model") : loaded.error()}});
        }
    }
}

SlmAnalyzer::~SlmAnalyzer() {
    if (st_ && st_->own_pool) st_->own_pool->join();
}

bool SlmAnalyzer::available() const {
    std::shared_lock lk(st_->avail_mu);
    return st_->available;
}

std::optional<std::string> SlmAnalyzer::model_label() const {
    std::shared_lock lk(st_->avail_mu);
    return st_->label;
}

void SlmAnalyzer::attach_l0(ebpf_loader::CommandSender sender) {
    std::unique_lock lk(st_->l0_mu);
    st_->l0 = std::move(sender);
}

bool SlmAnalyzer::has_l0() const {
    std::shared_lock lk(st_->l0_mu);
    return st_->l0.has_value();
}

bool SlmAnalyzer::capturing() const { return st_->exporter != nullptr; }

std::optional<std::string> SlmAnalyzer::gemini_key() const {
    if (auto env = st_->opts.getenv("GEMINI_API_KEY"); env && !env->empty() && utf8::is_valid(*env)) return env;
    if (config_.gemini_api_key && !config_.gemini_api_key->empty()) return config_.gemini_api_key;
    return std::nullopt;
}

async::Task<void> SlmAnalyzer::init() {
    auto st = st_;  // keeps the state while the probe is under way
    bool ok = false;
    std::optional<std::string> label;
    switch (config_.mode) {
        case SlmMode::Off: log::info(kDisabled); co_return;  // the status stays as it was
        case SlmMode::Local: {
            const std::string model = config_.model_path.value_or(std::string(kDefaultLocalModel));
            http::Request req;
            req.method = "GET";
            req.url = config::vendor::ollama_origin() + "/api/tags";
            req.timeout = st->opts.probe_timeout;
            req.connect_timeout = st->opts.probe_timeout;
            req.max_body = 0;  // the body is not read
            auto reply = co_await http::fetch(*st->opts.http, std::move(req));
            ok = reply && reply->status >= 200 && reply->status <= 299;
            if (ok)
                log::info(kLocalConnected, {{"model", model}});
            else
                log::warn(kLocalUnreachable);
            label = ok ? model : model + std::string(kOllamaOfflineSuffix);
            break;
        }
        case SlmMode::Cloud:
            ok = gemini_key().has_value();
            if (ok)
                log::info(kCloudConfigured, {{"model", config_.cloud_model}});
            else
                log::warn(kCloudNoKey);
            label = ok ? config_.cloud_model : config_.cloud_model + std::string(kNoApiKeySuffix);
            break;
        case SlmMode::Edge:
            ok = st->brain != nullptr;
            if (ok)
                log::info(kEdgeReady);
            else
                log::warn(kEdgeNotLoaded);
            label = std::string(kEdgeModelName) + (ok ? "" : std::string(kUnavailableSuffix));
            break;
    }
    std::unique_lock lk(st->avail_mu);
    st->available = ok;
    st->label = std::move(label);
}

async::Task<std::optional<SlmVerdict>> SlmAnalyzer::analyze_graph(const ProvenanceGraph& graph,
                                                                  const SessionPolicy* baseline,
                                                                  uint32_t heuristic_score) {
    auto st = st_;
    const bool call_model = config_.mode != SlmMode::Off && heuristic_score >= config_.score_threshold;
    if (!call_model && !st->exporter) co_return std::nullopt;

    std::string prompt = graph::build_graph_rag_prompt(graph, baseline);
    std::optional<SlmVerdict> verdict;
    if (call_model) {
        bool available = false;
        {
            std::shared_lock lk(st->avail_mu);
            available = st->available;
        }
        if (!available) {
            switch (config_.mode) {
                case SlmMode::Local: log::debug(kLocalUnavailable); break;
                case SlmMode::Cloud: log::debug(kCloudUnavailable); break;
                case SlmMode::Edge: log::debug(kEdgeUnavailable); break;
                case SlmMode::Off: break;
            }
        } else if (config_.mode == SlmMode::Local) {
            verdict = co_await call_ollama(prompt);
        } else if (config_.mode == SlmMode::Cloud) {
            verdict = co_await call_gemini(prompt);
        } else {
            verdict = co_await call_edge(prompt, graph);
        }
    }

    if (st->exporter) {
        TrainingRecord record;
        record.ts = time::format_z(time::now());
        record.heuristic_score = heuristic_score;
        record.prompt = std::move(prompt);
        if (verdict)
            record.teacher = TeacherLabel{std::string(source_name(config_.mode)), verdict->model, verdict->risk_score,
                                          std::string(json_name(verdict->action)), verdict->explanation};
        (void)st->exporter->offer(std::move(record));
    }

    if (verdict && !verdict->l0_rules.empty()) {
        std::shared_lock lk(st->l0_mu);
        if (!st->l0) {
            log::debug(kNoChannel, {{"rules", verdict->l0_rules.size()}});
        } else {
            for (size_t i = 0; i < verdict->l0_rules.size(); ++i) {
                const L0Rule& rule = verdict->l0_rules[i];
                if (i >= kMaxL0RulesPerVerdict) {
                    log::warn(kRuleRefused, {{"rule", rule.describe()}, {"reason", "more than 4 rules in one verdict"}});
                    continue;
                }
                const auto sent = st->l0->try_send(command_of(rule));
                if (sent == async::TrySend::Sent)
                    log::info(kRulePushed, {{"rule", rule.describe()}});
                else
                    log::warn(kRulePushFailed, {{"rule", rule.describe()}, {"error", push_error(sent)}});
            }
        }
    }
    co_return verdict;
}

async::Task<std::optional<SlmVerdict>> SlmAnalyzer::call_ollama(std::string prompt) {
    auto st = st_;
    const std::string model = config_.model_path.value_or(std::string(kDefaultLocalModel));
    const auto start = Clock::now();
    json::Value body = json::Value::object();
    body["model"] = model;
    body["prompt"] = std::move(prompt);
    body["stream"] = false;
    body["options"] = json::Value::object();
    body["options"]["temperature"] = 0.1;
    body["options"]["num_predict"] = 512;

    http::Request req;
    req.method = "POST";
    req.url = config::vendor::ollama_origin() + "/api/generate";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::dump(body);
    req.timeout = st->opts.local_timeout;
    req.connect_timeout = st->opts.local_timeout;
    req.max_body = kMaxModelReply;
    req.partial_replies = true;
    const std::string url = req.url;
    auto reply = co_await http::fetch(*st->opts.http, std::move(req));
    if (!reply) {
        log::warn(kLocalRequestFailed, {{"err", replace_all(reply.error().to_string(), url, "<request URL>")}});
        co_return std::nullopt;
    }
    const uint64_t latency = millis_between(start, reply->headers_at.value_or(Clock::now()));
    if (reply->broke_off || reply->truncated) {
        const std::string err = reply->broke_off ? replace_all(*reply->broke_off, url, "<request URL>") : oversize_text();
        log::warn(kLocalParseFailed, {{"err", err}});
        co_return std::nullopt;
    }
    auto doc = json::parse(reply->body);
    if (!doc) {
        log::warn(kLocalParseFailed, {{"err", doc.error().to_string()}});
        co_return std::nullopt;
    }
    std::string text;
    if (doc->is_object()) {
        auto it = doc->find("response");
        if (it != doc->end() && it->is_string()) text = it->get<std::string>();
    }
    if (text.empty()) {
        log::warn(kLocalEmpty);
        co_return std::nullopt;
    }
    SlmVerdict v = verdict_from_text(std::move(text), model, latency);
    log::info(kLocalDone, {{"verdict", debug_name(v.action)}, {"risk", v.risk_score}, {"latency_ms", latency}, {"model", model}});
    co_return v;
}

async::Task<std::optional<SlmVerdict>> SlmAnalyzer::call_gemini(std::string prompt) {
    auto st = st_;
    const auto key = gemini_key();
    if (!key) co_return std::nullopt;
    const std::string model = config_.cloud_model;
    const std::string url =
        config::vendor::provider_origin(config::vendor::Provider::Google) + "/v1beta/models/" + model + ":generateContent?key=" + *key;
    // No log line may carry the key: neither the URL nor a reply that echoes it.
    const auto scrub = [&](std::string text) {
        text = replace_all(std::move(text), url, "<request URL>");
        return replace_all(std::move(text), *key, "***");
    };

    json::Value body = json::Value::object();
    json::Value part = json::Value::object();
    part["text"] = std::move(prompt);
    json::Value content = json::Value::object();
    content["parts"] = json::Value::array({std::move(part)});
    body["contents"] = json::Value::array({std::move(content)});
    body["generationConfig"] = json::Value::object();
    body["generationConfig"]["temperature"] = 0.1;
    body["generationConfig"]["maxOutputTokens"] = 512;
    json::Value safety = json::Value::array();
    for (const char* category : {"HARM_CATEGORY_DANGEROUS_CONTENT", "HARM_CATEGORY_HARASSMENT",
                                 "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT"}) {
        json::Value s = json::Value::object();
        s["category"] = category;
        s["threshold"] = "BLOCK_NONE";
        safety.push_back(std::move(s));
    }
    body["safetySettings"] = std::move(safety);

    const auto start = Clock::now();
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::dump(body);
    req.timeout = st->opts.cloud_timeout;
    req.connect_timeout = st->opts.cloud_timeout;
    req.max_body = kMaxModelReply;
    req.partial_replies = true;
    auto reply = co_await http::fetch(*st->opts.http, std::move(req));
    if (!reply) {
        log::warn(kCloudRequestFailed, {{"err", scrub(reply.error().to_string())}, {"model", model}});
        co_return std::nullopt;
    }
    const uint64_t latency = millis_between(start, reply->headers_at.value_or(Clock::now()));
    if (reply->status < 200 || reply->status > 299) {
        const std::string text = reply->broke_off ? std::string() : scrub(utf8::sanitize(reply->body));
        log::warn(kCloudNonSuccess, {{"status", reply->status}, {"body", truncate_log(text, 200)}, {"model", model}});
        co_return std::nullopt;
    }
    if (reply->broke_off || reply->truncated) {
        log::warn(kCloudParseFailed, {{"err", reply->broke_off ? scrub(*reply->broke_off) : oversize_text()}});
        co_return std::nullopt;
    }
    auto doc = json::parse(reply->body);
    if (!doc) {
        log::warn(kCloudParseFailed, {{"err", doc.error().to_string()}});
        co_return std::nullopt;
    }
    std::string text;
    if (doc->is_object()) {
        auto c = doc->find("candidates");
        if (c != doc->end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
            auto content = (*c)[0].find("content");
            if (content != (*c)[0].end() && content->is_object()) {
                auto parts = content->find("parts");
                if (parts != content->end() && parts->is_array() && !parts->empty() && (*parts)[0].is_object()) {
                    auto t = (*parts)[0].find("text");
                    if (t != (*parts)[0].end() && t->is_string()) text = t->get<std::string>();
                }
            }
        }
    }
    if (text.empty()) {
        log::warn(kCloudEmpty, {{"model", model}});
        co_return std::nullopt;
    }
    SlmVerdict v = verdict_from_text(std::move(text), model, latency);
    log::info(kCloudDone, {{"verdict", debug_name(v.action)}, {"risk", v.risk_score}, {"latency_ms", latency}, {"model", model}});
    co_return v;
}

async::Task<std::optional<SlmVerdict>> SlmAnalyzer::call_edge(std::string prompt, const ProvenanceGraph& graph) {
    auto st = st_;
    if (!st->brain) co_return std::nullopt;
    auto guard = rule_compiler::RuleGuard::for_judgment(graph, st->own_paths);
    const auto start = Clock::now();
    using Output = std::expected<std::string, std::string>;
    std::optional<Output> out;
    try {
        auto work = [brain = st->brain, prompt = std::move(prompt)]() -> Output {
            return brain->generate(kEdgeSystemPrompt, prompt);
        };
        out = co_await async::run_blocking(st->blocking(), std::move(work));
    } catch (const std::exception& e) {
        log::warn(kEdgePanicked, {{"error", e.what()}});
        co_return std::nullopt;
    } catch (...) {
        log::warn(kEdgePanicked, {{"error", "unknown exception"}});
        co_return std::nullopt;
    }
    if (!*out) {
        log::warn(kEdgeFailed, {{"error", out->error()}});
        co_return std::nullopt;
    }
    const uint64_t latency = millis_between(start, Clock::now());
    auto call = tool_call::parse_tool_call(**out);
    if (!call) {
        log::warn(kEdgeNotToolCall, {{"error", call.error()}, {"output", truncate_log(**out, 200)}});
        co_return std::nullopt;
    }
    log::info(kEdgeToolCall, {{"tool", call->name()}, {"risk", call->risk_score()}, {"latency_ms", latency}});
    co_return call->to_verdict(std::string(kEdgeModelName), latency, guard);
}

}  // namespace hv::analyzer
