#include "siem/siem.hpp"

#include <ctime>

#include <boost/asio/io_context.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/json.hpp"
#include "common/keep.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/vendor.hpp"

namespace hv::siem {

namespace asio = boost::asio;
using asio::ip::udp;
using config::SiemConfig;
using config::SiemTarget;

namespace {

constexpr std::string_view kSyslogHostName = "halvorin-daemon";
constexpr std::string_view kSplunkHost = "halvorin-daemon";
constexpr std::string_view kSplunkSource = "halvorin";
constexpr std::string_view kSplunkSourceType = "halvorin:security";
constexpr std::string_view kSentinelApiVersion = "api-version=2016-04-01";
constexpr std::string_view kNdjson = "application/x-ndjson";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kNoAddresses = "no addresses to send data to";
constexpr std::string_view kLookupTimedOut = "name lookup timed out";

constexpr std::string_view kSyslogForwarded = "Syslog event forwarded";
constexpr std::string_view kSplunkForwarded = "Splunk HEC event forwarded";
constexpr std::string_view kElasticForwarded = "Elasticsearch event forwarded";
constexpr std::string_view kSentinelForwarded = "Sentinel event forwarded";

constexpr auto kDropWarnEvery = std::chrono::seconds(10);

// A place among the sends in flight: taken by sending into a channel of that capacity, given back
// by taking one out.
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// True once the runtime behind `ex` has stopped: at process exit the tasks holding the last
// references are torn down with it, and nothing may be posted into it any more.
bool runtime_stopped(const async::Executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && io->context().stopped();
}

struct Slot {
    std::shared_ptr<SlotChannel> slots;
    Slot(const Slot&) = delete;
    explicit Slot(std::shared_ptr<SlotChannel> s) : slots(std::move(s)) {}
    ~Slot() {
        if (slots && !runtime_stopped(slots->get_executor())) slots->try_receive([](boost::system::error_code) {});
    }
};

async::Task<void> take_slot(const std::shared_ptr<SlotChannel>& slots) {
    co_await slots->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

struct EventItem {
    std::string payload;
    int severity = kSeverityAllowed;
};

// The reply body as text for an error message: invalid UTF-8 replaced, at most 1,024 bytes,
// cut on a character boundary.
std::string body_excerpt(std::string_view body) {
    std::string text = utf8::sanitize(body.substr(0, kMaxErrorBody + 4));
    if (text.size() > kMaxErrorBody) {
        size_t cut = kMaxErrorBody;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

std::string http_failure(std::string_view prefix, const http::Response& r) {
    std::string out(prefix);
    out += ' ';
    out += http::status_text(r.status);
    out += ": ";
    out += body_excerpt(r.body);
    return out;
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// "Sat, 01 Mar 2025 10:20:00 GMT" in English whatever the process locale.
std::string rfc1123_date(time::Timestamp now) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::max<int64_t>(0, time::unix_seconds(now));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The first failed item of a bulk reply that says "errors": true, as "{type}: {reason}".
std::optional<std::string> bulk_error(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& doc = *parsed;
    auto errors = doc.find("errors");
    if (errors == doc.end() || !errors->is_boolean() || !errors->get<bool>()) return std::nullopt;
    std::string type;
    std::string reason;
    auto items = doc.find("items");
    if (items != doc.end() && items->is_array()) {
        for (const auto& item : *items) {
            if (!item.is_object()) continue;
            bool found = false;
            for (const auto& [action, result] : item.items()) {
                if (!result.is_object()) continue;
                auto err = result.find("error");
                if (err == result.end()) continue;
                if (err->is_object()) {
                    if (auto t = err->find("type"); t != err->end() && t->is_string()) type = t->get<std::string>();
                    if (auto r = err->find("reason"); r != err->end() && r->is_string()) reason = r->get<std::string>();
                } else if (err->is_string()) {
                    reason = err->get<std::string>();
                }
                found = true;
                break;
            }
            if (found) break;
        }
    }
    return body_excerpt(type) + ": " + body_excerpt(reason);
}

bool unicode_space(uint32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string base64_decode(std::string_view text) {
    // Each character's 6-bit value; -2 for "=", -1 outside the alphabet.
    std::vector<int> vals;
    vals.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t cp = b;
        size_t len = 1;
        if (b >= 0x80) {
            len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (len == 1 || i + len > text.size() || !utf8::is_valid(text.substr(i, len))) {
                vals.push_back(-1);
                ++i;
                continue;
            }
            cp = b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += len;
        if (unicode_space(cp)) continue;
        int v = -1;
        if (cp >= 'A' && cp <= 'Z') v = static_cast<int>(cp - 'A');
        else if (cp >= 'a' && cp <= 'z') v = static_cast<int>(cp - 'a') + 26;
        else if (cp >= '0' && cp <= '9') v = static_cast<int>(cp - '0') + 52;
        else if (cp == '+') v = 62;
        else if (cp == '/') v = 63;
        else if (cp == '=') v = -2;
        vals.push_back(v);
    }
    std::string out;
    for (size_t g = 0; g + 4 <= vals.size(); g += 4) {
        const int a = vals[g], b = vals[g + 1], c = vals[g + 2], d = vals[g + 3];
        if (a < 0 || b < 0 || c == -1 || d == -1) break;
        const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c < 0 ? 0 : c) << 6) | uint32_t(d < 0 ? 0 : d);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (c == -2) continue;
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (d == -2) continue;
        out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
    const auto tag = digest::hmac_sha256(key, message);
    return digest::base64_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

struct SiemForwarder::State {
    async::Executor ex;
    Options options;
    std::shared_ptr<http::Client> client;

    mutable std::mutex cfg_mu;
    std::shared_ptr<const SiemConfig> cfg;

    async::Sender<EventItem> events_tx;
    async::Sender<nlohmann::ordered_json> threats_tx;
    std::shared_ptr<SlotChannel> slots;

    std::atomic<uint64_t> events_offered{0};
    std::atomic<uint64_t> events_dropped{0};
    std::atomic<uint64_t> events_started{0};
    std::atomic<uint64_t> events_forwarded{0};
    std::atomic<uint64_t> threats_dropped{0};

    std::mutex drop_mu;
    std::optional<std::chrono::steady_clock::time_point> last_drop_warn;
};

namespace {

using State = SiemForwarder::State;

async::Task<void> forward_payload(std::shared_ptr<SiemForwarder> self, std::shared_ptr<const SiemConfig> cfg,
                                  std::string payload, int severity, std::string_view failed) {
    for (const auto& target : cfg->targets) {
        auto sent = co_await self->send(target, payload, severity);
        if (!sent) log::warn(failed, {{"err", sent.error()}});
    }
}

async::Task<void> forward_event_item(std::shared_ptr<SiemForwarder> self, std::shared_ptr<State> counters,
                                     std::shared_ptr<Slot> slot, std::shared_ptr<const SiemConfig> cfg, EventItem item) {
    if (cfg->enabled) co_await forward_payload(self, cfg, std::move(item.payload), item.severity, kForwardFailed);
    counters->events_forwarded.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The tasks below hold the forwarder only weakly while they wait, so it is not kept alive by them.
struct Pumps {
    static async::Task<void> events(std::weak_ptr<SiemForwarder> weak, async::Receiver<EventItem> rx,
                                    std::shared_ptr<SlotChannel> slots, async::Executor ex) {
        for (;;) {
            auto item = co_await rx.receive();
            if (!item) break;
            co_await take_slot(slots);
            auto slot = std::make_shared<Slot>(slots);
            auto self = weak.lock();
            if (!self) break;
            self->state_->events_started.fetch_add(1, std::memory_order_relaxed);
            auto cfg = self->snapshot();
            // The state is reached through the forwarder, which the send keeps alive.
            std::shared_ptr<State> counters(self, self->state_.get());
            async::spawn(ex, forward_event_item(std::move(self), std::move(counters), std::move(slot), std::move(cfg),
                                                std::move(*item)),
                         "siem_forward_event");
        }
    }

    static async::Task<void> drain(std::weak_ptr<SiemForwarder> weak, async::Receiver<nlohmann::ordered_json> rx) {
        for (;;) {
            auto threat = co_await rx.receive();
            if (!threat) break;
            auto self = weak.lock();
            if (!self) break;
            co_await self->forward_threat(std::move(*threat));
        }
        log::debug(kDrainExiting);
    }
};

std::shared_ptr<SiemForwarder> SiemForwarder::create(const async::Executor& ex, SiemConfig config) {
    return create(ex, std::move(config), Options{});
}

std::shared_ptr<SiemForwarder> SiemForwarder::create(const async::Executor& ex, SiemConfig config, Options options) {
    auto self = std::shared_ptr<SiemForwarder>(new SiemForwarder(ex, std::move(config), std::move(options)));
    State& s = *self->state_;
    auto [etx, erx] = async::make_queue<EventItem>(ex, s.options.queue_capacity);
    auto [ttx, trx] = async::make_queue<nlohmann::ordered_json>(ex, s.options.queue_capacity);
    s.events_tx = std::move(etx);
    s.threats_tx = std::move(ttx);
    async::spawn(ex, Pumps::events(self, std::move(erx), s.slots, ex), "siem_event_pump");
    async::spawn(ex, Pumps::drain(self, std::move(trx)), "siem_drain");
    return self;
}

SiemForwarder::SiemForwarder(const async::Executor& ex, SiemConfig config, Options options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.ex = ex;
    s.options = std::move(options);
    if (s.options.max_in_flight == 0) s.options.max_in_flight = 1;
    http::Client::Options copts;
    copts.ca_file = s.options.ca_file;
    s.client = http::Client::create(std::move(copts));
    s.cfg = std::make_shared<const SiemConfig>(std::move(config));
    s.slots = std::make_shared<SlotChannel>(ex, s.options.max_in_flight);
}

SiemForwarder::~SiemForwarder() {
    if (runtime_stopped(state_->ex)) {
        // Closing the queues or failing requests in flight would post into the stopped runtime
        // while it is being destroyed: leave them to the process exit.
        state_->client->abandon_callbacks();
        state_->client.reset();
        keep_until_exit(std::shared_ptr<State>(state_.release()));
    }
}

std::shared_ptr<const SiemConfig> SiemForwarder::snapshot() const {
    std::lock_guard lk(state_->cfg_mu);
    return state_->cfg;
}

void SiemForwarder::update_config(SiemConfig config) {
    auto next = std::make_shared<const SiemConfig>(std::move(config));
    std::lock_guard lk(state_->cfg_mu);
    state_->cfg.swap(next);
}

SiemConfig SiemForwarder::config() const { return *snapshot(); }

bool SiemForwarder::enabled() const { return snapshot()->enabled; }

void SiemForwarder::note_event_drop() {
    State& s = *state_;
    const uint64_t total = s.events_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(s.drop_mu);
        if (s.last_drop_warn && now - *s.last_drop_warn < kDropWarnEvery) return;
        s.last_drop_warn = now;
    }
    log::warn(kEventQueueFull, {{"dropped", total}});
}

void SiemForwarder::forward_event(const SecurityEvent& event) {
    if (!snapshot()->enabled) return;
    EventItem item;
    try {
        item.payload = event.to_json();
    } catch (const std::exception& e) {
        log::warn(kSerializeFailed, {{"err", e.what()}});
        return;
    }
    item.severity = event.allowed ? kSeverityAllowed : kSeverityThreat;
    switch (state_->events_tx.try_send(std::move(item))) {
        case async::TrySend::Sent:
            state_->events_offered.fetch_add(1, std::memory_order_relaxed);
            break;
        case async::TrySend::Full:
        case async::TrySend::Closed:
            note_event_drop();
            break;
    }
}

void SiemForwarder::try_enqueue_threat(nlohmann::ordered_json threat) {
    switch (state_->threats_tx.try_send(std::move(threat))) {
        case async::TrySend::Sent:
            break;
        case async::TrySend::Full:
            state_->threats_dropped.fetch_add(1, std::memory_order_relaxed);
            log::warn(kDrainQueueFull);
            break;
        case async::TrySend::Closed:
            state_->threats_dropped.fetch_add(1, std::memory_order_relaxed);
            log::error(kDrainTaskGone);
            break;
    }
}

async::Task<void> SiemForwarder::forward_threat(nlohmann::ordered_json threat) {
    auto self = shared_from_this();
    auto slots = state_->slots;
    co_await take_slot(slots);
    Slot slot(slots);
    auto cfg = snapshot();
    if (!cfg->enabled) co_return;
    co_await forward_payload(self, cfg, json::dump(threat), kSeverityThreat, kThreatForwardFailed);
}

SiemForwarder::Stats SiemForwarder::stats() const {
    const State& s = *state_;
    Stats out;
    out.events_offered = s.events_offered.load(std::memory_order_relaxed);
    out.events_dropped = s.events_dropped.load(std::memory_order_relaxed);
    out.events_forwarded = s.events_forwarded.load(std::memory_order_relaxed);
    out.threats_dropped = s.threats_dropped.load(std::memory_order_relaxed);
    const uint64_t started = s.events_started.load(std::memory_order_relaxed);
    out.events_queued = out.events_offered > started ? out.events_offered - started : 0;
    return out;
}

namespace {

async::Task<Result<void>> send_syslog(const SiemTarget::Syslog& t, const std::string& payload, int severity,
                                      std::chrono::milliseconds timeout) {
    const auto ex = co_await asio::this_coro::executor;
    const int pri = int(t.facility) * 8 + severity;
    std::string line = "<" + std::to_string(pri) + ">1 " + time::format_offset(time::now()) + " ";
    line += kSyslogHostName;
    line += " - - - ";
    line += payload;

    udp::endpoint to;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(t.host, ec);
    if (!ec) {
        to = udp::endpoint(literal, t.port);
    } else {
        auto resolver = std::make_shared<udp::resolver>(ex);
        auto timed_out = std::make_shared<bool>(false);
        asio::steady_timer timer(ex);
        timer.expires_after(timeout);
        timer.async_wait([w = std::weak_ptr<udp::resolver>(resolver), timed_out](boost::system::error_code tec) {
            if (tec) return;
            *timed_out = true;
            if (auto r = w.lock()) r->cancel();
        });
        auto [rec, results] =
            co_await resolver->async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
        timer.cancel();
        if (*timed_out) co_return fail(std::string(kLookupTimedOut));
        if (rec) co_return fail(rec.message());
        if (results.empty()) co_return fail(std::string(kNoAddresses));
        to = results.begin()->endpoint();
    }

    // The socket is opened in the family of the address it sends to, bound to that family's
    // any-address with a port the system picks.
    udp::socket sock(ex);
    sock.open(to.protocol(), ec);
    if (ec) co_return fail(ec.message());
    sock.bind(udp::endpoint(to.protocol(), 0), ec);
    if (ec) co_return fail(ec.message());
    auto [sec, n] = co_await sock.async_send_to(asio::buffer(line), to, asio::as_tuple(asio::use_awaitable));
    if (sec) co_return fail(sec.message());
    log::debug(kSyslogForwarded, {{"addr", t.host + ":" + std::to_string(t.port)}, {"bytes", n}});
    co_return Result<void>{};
}

http::Request base_request(const SiemForwarder::Options& o) {
    http::Request r;
    r.method = "POST";
    r.timeout = o.request_timeout;
    r.connect_timeout = o.connect_timeout;
    r.max_body = kMaxReplyBody;
    return r;
}

}  // namespace

async::Task<Result<void>> SiemForwarder::send(const SiemTarget& target, std::string payload, int severity) {
    const Options& o = state_->options;
    if (const auto* t = std::get_if<SiemTarget::Syslog>(&target.value))
        co_return co_await send_syslog(*t, payload, severity, o.request_timeout);

    http::Request req = base_request(o);
    std::string_view prefix;
    if (const auto* t = std::get_if<SiemTarget::Splunk>(&target.value)) {
        prefix = "Splunk HEC error";
        const double secs = std::max<double>(0.0, double(time::unix_nanos(time::now())) / 1e9);
        std::string body = "{\"time\":" + json::dump(json::Value(secs)) + ",\"host\":" + json::dump(json::Value(kSplunkHost)) +
                           ",\"source\":" + json::dump(json::Value(kSplunkSource)) +
                           ",\"sourcetype\":" + json::dump(json::Value(kSplunkSourceType)) + ",\"event\":" + payload;
        if (t->index) body += ",\"index\":" + json::dump(json::Value(*t->index));
        body += "}";
        req.url = t->url;
        req.headers = {{"Authorization", "Splunk " + t->token}, {"Content-Type", std::string(kJson)}};
        req.body = std::move(body);
    } else if (const auto* t = std::get_if<SiemTarget::Elasticsearch>(&target.value)) {
        prefix = "Elasticsearch error";
        std::string base = t->url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        req.url = base + "/" + t->index + "/_bulk";
        req.headers = {{"Content-Type", std::string(kNdjson)}};
        if (t->api_key) req.headers.emplace_back("Authorization", "ApiKey " + *t->api_key);
        req.body = "{\"index\":{\"_index\":" + json::dump(json::Value(t->index)) + "}}\n" + payload + "\n";
    } else if (const auto* t = std::get_if<SiemTarget::Sentinel>(&target.value)) {
        prefix = "Sentinel error";
        std::string body = "[" + payload + "]";
        const std::string date = rfc1123_date(time::now());
        const std::string length = std::to_string(body.size());
        const std::string to_sign = "POST\n" + length + "\n" + std::string(kJson) + "\nx-ms-date:" + date + "\n/api/logs";
        const std::string signature = hmac_sha256_base64(base64_decode(t->shared_key), to_sign);
        req.url = config::vendor::sentinel_base_url(t->workspace_id) + "/api/logs?" + std::string(kSentinelApiVersion);
        req.headers = {{"Authorization", "SharedKey " + t->workspace_id + ":" + signature},
                       {"Log-Type", t->log_type},
                       {"x-ms-date", date},
                       {"Content-Type", std::string(kJson)},
                       {"Content-Length", length}};
        req.body = std::move(body);
    }

    auto reply = co_await http::fetch(*state_->client, std::move(req));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!success(reply->status)) co_return fail(http_failure(prefix, *reply));

    if (std::holds_alternative<SiemTarget::Splunk>(target.value)) {
        log::debug(kSplunkForwarded);
    } else if (const auto* t = std::get_if<SiemTarget::Elasticsearch>(&target.value)) {
        if (auto err = bulk_error(reply->body)) co_return fail("Elasticsearch bulk error: " + *err);
        log::debug(kElasticForwarded, {{"index", t->index}});
    } else if (const auto* t = std::get_if<SiemTarget::Sentinel>(&target.value)) {
        log::debug(kSentinelForwarded, {{"workspace_id", t->workspace_id}, {"log_type", t->log_type}});
    }
    co_return Result<void>{};
}

}  // namespace hv::siem
