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

#include "common/cloexec.hpp"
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

// One payload on its way to every target it was offered to.
struct Item {
    std::string payload;
    int severity = kSeverityAllowed;
    std::string_view failed;  // the WARN of a target that fails it
    std::atomic<size_t> lanes_left{0};
    std::atomic<size_t> queued{0};  // by how many targets (counted before the try, undone if it fails)
    // Counted once every target is done with it, when one of them queued it (events).
    std::atomic<uint64_t>* forwarded = nullptr;
    // Woken once every target is done (forward_threat's wait).
    std::shared_ptr<SlotChannel> done;

    void lane_done() {
        if (lanes_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (forwarded && queued.load(std::memory_order_acquire) > 0) forwarded->fetch_add(1, std::memory_order_relaxed);
        if (done) done->try_send(boost::system::error_code{});
    }
};
using ItemPtr = std::shared_ptr<Item>;

// One target with its own places in flight and counts; its queues are held by Targets.
struct SiemForwarder::Lane {
    SiemTarget target;
    std::string name;
    std::shared_ptr<SlotChannel> slots;
    std::atomic<uint64_t> events_accepted{0};
    std::atomic<uint64_t> events_started{0};
    std::atomic<uint64_t> events_dropped{0};
    std::atomic<uint64_t> threats_dropped{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
    std::mutex warn_mu;
    std::optional<std::chrono::steady_clock::time_point> last_event_warn, last_threat_warn;
};

// The configuration and the queues of its targets, replaced whole by update_config.
struct SiemForwarder::Targets {
    struct Entry {
        std::shared_ptr<Lane> lane;
        async::Sender<ItemPtr> events;
        async::Sender<ItemPtr> threats;
    };
    std::shared_ptr<const SiemConfig> cfg;
    std::vector<Entry> lanes;
};

struct SiemForwarder::State {
    async::Executor ex;
    Options options;
    std::shared_ptr<http::Client> client;

    mutable std::mutex cfg_mu;
    std::shared_ptr<const Targets> targets;

    std::atomic<uint64_t> events_offered{0};
    std::atomic<uint64_t> events_forwarded{0};
    std::atomic<uint64_t> syslog_cut{0};
    // Counts of the targets that are no longer configured.
    std::atomic<uint64_t> gone_events_dropped{0};
    std::atomic<uint64_t> gone_threats_dropped{0};

    std::mutex cut_mu;
    std::optional<std::chrono::steady_clock::time_point> last_cut_warn;
};

namespace {

using State = SiemForwarder::State;
using Lane = SiemForwarder::Lane;

std::string_view target_name(const SiemTarget& t) {
    if (std::holds_alternative<SiemTarget::Splunk>(t.value)) return "splunk";
    if (std::holds_alternative<SiemTarget::Elasticsearch>(t.value)) return "elasticsearch";
    if (std::holds_alternative<SiemTarget::Syslog>(t.value)) return "syslog";
    return "sentinel";
}

// True when a WARN of this kind is due: the first, then at most one per kDropWarnEvery.
bool warn_due(std::mutex& mu, std::optional<std::chrono::steady_clock::time_point>& last) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    if (last && now - *last < kDropWarnEvery) return false;
    last = now;
    return true;
}

// One send of an item to one target, on a place of that target's share.
async::Task<void> send_to(std::shared_ptr<SiemForwarder> self, std::shared_ptr<Lane> lane, std::shared_ptr<Slot> slot,
                          ItemPtr item) {
    auto sent = co_await self->send(lane->target, item->payload, item->severity);
    if (sent) {
        lane->sent.fetch_add(1, std::memory_order_relaxed);
    } else {
        lane->failed.fetch_add(1, std::memory_order_relaxed);
        log::warn(item->failed, {{"err", sent.error()}});
    }
    slot.reset();
    item->lane_done();
}

}  // namespace

// The tasks below hold the forwarder only weakly while they wait, so it is not kept alive by them.
struct Pumps {
    // Events of one target: up to its share at once.
    static async::Task<void> events(std::weak_ptr<SiemForwarder> weak, std::shared_ptr<Lane> lane,
                                    async::Receiver<ItemPtr> rx, async::Executor ex) {
        for (;;) {
            auto item = co_await rx.receive();
            if (!item) break;
            co_await take_slot(lane->slots);
            auto slot = std::make_shared<Slot>(lane->slots);
            lane->events_started.fetch_add(1, std::memory_order_relaxed);
            auto self = weak.lock();
            if (!self) break;
            async::spawn(ex, send_to(std::move(self), lane, std::move(slot), std::move(*item)), "siem_forward_event");
        }
    }

    // Queued threats of one target: one after another, in queue order.
    static async::Task<void> drain(std::weak_ptr<SiemForwarder> weak, std::shared_ptr<Lane> lane,
                                   async::Receiver<ItemPtr> rx) {
        for (;;) {
            auto item = co_await rx.receive();
            if (!item) break;
            co_await take_slot(lane->slots);
            auto slot = std::make_shared<Slot>(lane->slots);
            auto self = weak.lock();
            if (!self) break;
            co_await send_to(std::move(self), lane, std::move(slot), std::move(*item));
        }
        log::debug(kDrainExiting);
    }
};

std::shared_ptr<SiemForwarder> SiemForwarder::create(const async::Executor& ex, SiemConfig config) {
    return create(ex, std::move(config), Options{});
}

std::shared_ptr<SiemForwarder> SiemForwarder::create(const async::Executor& ex, SiemConfig config, Options options) {
    auto self = std::shared_ptr<SiemForwarder>(new SiemForwarder(ex, std::move(config), std::move(options)));
    self->state_->targets = self->make_targets(*self->state_->targets->cfg, nullptr);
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
    auto t = std::make_shared<Targets>();
    t->cfg = std::make_shared<const SiemConfig>(std::move(config));
    s.targets = std::move(t);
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

// The targets of `config`, each keeping the queues and counts it had in `before` when it was
// configured there already; a new target gets its queues and its pumps.
std::shared_ptr<const SiemForwarder::Targets> SiemForwarder::make_targets(SiemConfig config, const Targets* before) {
    State& s = *state_;
    auto next = std::make_shared<Targets>();
    for (const auto& target : config.targets) {
        const Targets::Entry* kept = nullptr;
        if (before)
            for (const auto& e : before->lanes)
                if (e.lane->target == target) kept = &e;
        if (kept) {
            next->lanes.push_back(*kept);
            continue;
        }
        auto lane = std::make_shared<Lane>();
        lane->target = target;
        lane->name = std::string(target_name(target));
        lane->slots = std::make_shared<SlotChannel>(s.ex, s.options.max_in_flight);
        auto [etx, erx] = async::make_queue<ItemPtr>(s.ex, s.options.queue_capacity);
        auto [ttx, trx] = async::make_queue<ItemPtr>(s.ex, s.options.queue_capacity);
        async::spawn(s.ex, Pumps::events(weak_from_this(), lane, std::move(erx), s.ex), "siem_event_pump");
        async::spawn(s.ex, Pumps::drain(weak_from_this(), lane, std::move(trx)), "siem_drain");
        next->lanes.push_back(Targets::Entry{std::move(lane), std::move(etx), std::move(ttx)});
    }
    if (before)
        for (const auto& e : before->lanes) {
            const bool stays = std::any_of(next->lanes.begin(), next->lanes.end(),
                                           [&](const Targets::Entry& n) { return n.lane == e.lane; });
            if (stays) continue;
            s.gone_events_dropped.fetch_add(e.lane->events_dropped.load(), std::memory_order_relaxed);
            s.gone_threats_dropped.fetch_add(e.lane->threats_dropped.load(), std::memory_order_relaxed);
        }
    next->cfg = std::make_shared<const SiemConfig>(std::move(config));
    return next;
}

std::shared_ptr<const SiemForwarder::Targets> SiemForwarder::snapshot() const {
    std::lock_guard lk(state_->cfg_mu);
    return state_->targets;
}

void SiemForwarder::update_config(SiemConfig config) {
    auto before = snapshot();
    auto next = make_targets(std::move(config), before.get());
    std::lock_guard lk(state_->cfg_mu);
    state_->targets.swap(next);
}

SiemConfig SiemForwarder::config() const { return *snapshot()->cfg; }

bool SiemForwarder::enabled() const { return snapshot()->cfg->enabled; }

namespace {

enum class Queue { Events, Threats };

// An item for every target of `targets`.
ItemPtr make_item(std::string payload, int severity, std::string_view failed, const SiemForwarder::Targets& targets) {
    auto item = std::make_shared<Item>();
    item->payload = std::move(payload);
    item->severity = severity;
    item->failed = failed;
    item->lanes_left = targets.lanes.size();
    return item;
}

// Offers the item to one target's queue; a full (or closed) queue drops it for that target only.
// True when it was queued.
bool offer(const SiemForwarder::Targets::Entry& e, const ItemPtr& item, Queue which) {
    Lane& lane = *e.lane;
    // Counted first: once queued, the item may be sent and done with before the try returns.
    item->queued.fetch_add(1, std::memory_order_acq_rel);
    const auto sent = which == Queue::Events ? e.events.try_send(item) : e.threats.try_send(item);
    if (sent == async::TrySend::Sent) {
        if (which == Queue::Events) lane.events_accepted.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    item->queued.fetch_sub(1, std::memory_order_acq_rel);
    item->lane_done();
    if (which == Queue::Events) {
        const uint64_t total = lane.events_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if (warn_due(lane.warn_mu, lane.last_event_warn))
            log::warn(kEventQueueFull, {{"target", lane.name}, {"dropped", total}});
        return false;
    }
    const uint64_t total = lane.threats_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (sent == async::TrySend::Closed)
        log::error(kDrainTaskGone, {{"target", lane.name}, {"dropped", total}});
    else if (warn_due(lane.warn_mu, lane.last_threat_warn))
        log::warn(kDrainQueueFull, {{"target", lane.name}, {"dropped", total}});
    return false;
}

}  // namespace

void SiemForwarder::forward_event(const SecurityEvent& event) {
    auto targets = snapshot();
    if (!targets->cfg->enabled || targets->lanes.empty()) return;
    std::string payload;
    try {
        payload = event.to_json();
    } catch (const std::exception& e) {
        log::warn(kSerializeFailed, {{"err", e.what()}});
        return;
    }
    auto item = make_item(std::move(payload), event.allowed ? kSeverityAllowed : kSeverityThreat, kForwardFailed,
                          *targets);
    item->forwarded = &state_->events_forwarded;
    bool accepted = false;
    for (const auto& e : targets->lanes) accepted = offer(e, item, Queue::Events) || accepted;
    if (accepted) state_->events_offered.fetch_add(1, std::memory_order_relaxed);
}

bool SiemForwarder::queues_threats() const { return !snapshot()->lanes.empty(); }

void SiemForwarder::try_enqueue_threat(const nlohmann::ordered_json& threat) {
    auto targets = snapshot();
    if (targets->lanes.empty()) return;
    auto item = make_item(json::dump(threat), kSeverityThreat, kThreatForwardFailed, *targets);
    for (const auto& e : targets->lanes) (void)offer(e, item, Queue::Threats);
}

async::Task<void> SiemForwarder::forward_threat(nlohmann::ordered_json threat) {
    auto self = shared_from_this();
    auto targets = snapshot();
    if (!targets->cfg->enabled || targets->lanes.empty()) co_return;
    auto item = make_item(json::dump(threat), kSeverityThreat, kThreatForwardFailed, *targets);
    item->done = std::make_shared<SlotChannel>(state_->ex, 1);
    // Every target at once, each on a place of its own share, so a slow one delays only itself.
    for (const auto& e : targets->lanes) {
        auto lane = e.lane;
        auto one = [](std::shared_ptr<SiemForwarder> self, std::shared_ptr<Lane> lane, ItemPtr item) -> async::Task<void> {
            co_await take_slot(lane->slots);
            auto slot = std::make_shared<Slot>(lane->slots);
            co_await send_to(std::move(self), std::move(lane), std::move(slot), std::move(item));
        };
        async::spawn(state_->ex, one(self, std::move(lane), item), "siem_forward_threat");
    }
    co_await item->done->async_receive(asio::as_tuple(asio::use_awaitable));
}

SiemForwarder::Stats SiemForwarder::stats() const {
    const State& s = *state_;
    Stats out;
    out.events_offered = s.events_offered.load(std::memory_order_relaxed);
    out.events_forwarded = s.events_forwarded.load(std::memory_order_relaxed);
    out.events_dropped = s.gone_events_dropped.load(std::memory_order_relaxed);
    out.threats_dropped = s.gone_threats_dropped.load(std::memory_order_relaxed);
    out.syslog_cut = s.syslog_cut.load(std::memory_order_relaxed);
    for (const auto& t : target_stats()) {
        out.events_dropped += t.events_dropped;
        out.threats_dropped += t.threats_dropped;
        out.events_queued = std::max(out.events_queued, t.events_queued);
    }
    return out;
}

std::vector<SiemForwarder::TargetStats> SiemForwarder::target_stats() const {
    std::vector<TargetStats> out;
    for (const auto& e : snapshot()->lanes) {
        const Lane& l = *e.lane;
        TargetStats t;
        t.target = l.name;
        t.events_dropped = l.events_dropped.load(std::memory_order_relaxed);
        t.threats_dropped = l.threats_dropped.load(std::memory_order_relaxed);
        const uint64_t accepted = l.events_accepted.load(std::memory_order_relaxed);
        const uint64_t started = l.events_started.load(std::memory_order_relaxed);
        t.events_queued = accepted > started ? accepted - started : 0;
        t.sent = l.sent.load(std::memory_order_relaxed);
        t.failed = l.failed.load(std::memory_order_relaxed);
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// Cuts every text longer than `cap` bytes of `v` to `cap` (the keys stay).
void cut_texts(json::Value& v, size_t cap) {
    if (v.is_string()) {
        auto& str = v.get_ref<std::string&>();
        if (str.size() > cap) str = utf8::cut_marked(str, cap);
    } else if (v.is_array() || v.is_object()) {
        for (auto& child : v) cut_texts(child, cap);
    }
}

size_t longest_text(const json::Value& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().size();
    size_t n = 0;
    if (v.is_array() || v.is_object())
        for (const auto& child : v) n = std::max(n, longest_text(child));
    return n;
}

}  // namespace

std::string fit_payload(std::string_view payload, size_t max_bytes) {
    if (payload.size() <= max_bytes) return std::string(payload);
    constexpr size_t kShortestCut = 16;
    auto parsed = json::parse(payload);
    json::Value v;
    if (parsed && parsed->is_object()) {
        v = std::move(*parsed);
    } else {
        v = json::Value::object();
        if (parsed) v["payload"] = std::move(*parsed);
    }
    v["truncated"] = true;
    auto fits_at = [&](size_t cap, std::string* out) {
        json::Value copy = v;
        cut_texts(copy, cap);
        std::string text = json::dump(copy);
        if (text.size() > max_bytes) return false;
        if (out) *out = std::move(text);
        return true;
    };
    // The largest cap of every text that fits.
    std::string best;
    size_t lo = kShortestCut, hi = longest_text(v);
    if (hi >= lo && fits_at(lo, &best)) {
        while (lo < hi) {
            const size_t mid = lo + (hi - lo + 1) / 2;
            if (fits_at(mid, nullptr))
                lo = mid;
            else
                hi = mid - 1;
        }
        fits_at(lo, &best);
        return best;
    }
    json::Value small = json::Value::object();
    for (const char* key : {"id", "kind"})
        if (auto it = v.find(key); it != v.end() && it->is_string() && it->get_ref<const std::string&>().size() <= 256)
            small[key] = *it;
    small["truncated"] = true;
    std::string text = json::dump(small);
    return text.size() <= max_bytes ? text : std::string(R"({"truncated":true})");
}

std::string syslog_datagram(int pri, time::Timestamp now, std::string_view payload, bool* cut) {
    // RFC 5424 allows at most six fraction digits.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(now);
    std::string line = "<" + std::to_string(pri) + ">1 " + time::format_offset(time::Timestamp(micros)) + " ";
    line += kSyslogHostName;
    // APP-NAME, PROCID, MSGID and STRUCTURED-DATA, all "-".
    line += " - - - - ";
    const size_t room = kMaxSyslogBytes > line.size() ? kMaxSyslogBytes - line.size() : 0;
    const bool over = payload.size() > room;
    if (cut) *cut = over;
    if (over)
        line += fit_payload(payload, room);
    else
        line += payload;
    return line;
}

namespace {

async::Task<Result<void>> send_syslog(const SiemTarget::Syslog& t, const std::string& payload, int severity,
                                      std::chrono::milliseconds timeout, State& state) {
    const auto ex = co_await asio::this_coro::executor;
    const int pri = int(t.facility) * 8 + severity;
    bool cut = false;
    std::string line = syslog_datagram(pri, time::now(), payload, &cut);
    if (cut) {
        const uint64_t total = state.syslog_cut.fetch_add(1, std::memory_order_relaxed) + 1;
        if (warn_due(state.cut_mu, state.last_cut_warn))
            log::warn(kSyslogCut, {{"addr", t.host + ":" + std::to_string(t.port)}, {"truncated", total}});
    }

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
    cloexec::open(sock, to.protocol(), ec);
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
        co_return co_await send_syslog(*t, payload, severity, o.request_timeout, *state_);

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
