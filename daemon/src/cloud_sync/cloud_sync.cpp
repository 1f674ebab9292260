#include "cloud_sync/cloud_sync.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/digest.hpp"
#include "common/event.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/time.hpp"

namespace hv::cloud_sync {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::chrono::seconds kFirstBackoff{5};
constexpr std::chrono::seconds kMaxBackoff{300};
// A console reply larger than this is not read further (and fails to parse).
constexpr size_t kMaxReplyBytes = size_t{1} << 20;

struct SyncResponse {
    std::string status;
    std::optional<std::string> cursor;
    std::optional<std::string> message;
};

Error sync_caused(std::string cause, std::string_view outer) {
    return Error(std::move(cause)).context(std::string(outer));
}

async::Task<void> timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string ingest_url(std::string_view console) {
    while (console.ends_with('/')) console.remove_suffix(1);
    return std::string(console) + std::string(kIngestPath);
}

}  // namespace

}  // namespace hv::cloud_sync

template <>
struct hv::json::Record<hv::cloud_sync::SyncResponse> {
    using R = hv::cloud_sync::SyncResponse;
    static constexpr std::string_view name = "SyncResponse";
    static constexpr auto fields = std::make_tuple(hv::json::field("status", &R::status),
                                                   hv::json::field("cursor", &R::cursor),
                                                   hv::json::field("message", &R::message));
};

template <>
struct hv::json::Record<hv::cloud_sync::SyncStatusRecord> {
    using R = hv::cloud_sync::SyncStatusRecord;
    static constexpr std::string_view name = "SyncStatus";
    static constexpr auto fields = std::make_tuple(
        hv::json::field("enabled", &R::enabled), hv::json::field("connected", &R::connected),
        hv::json::field("last_sync", &R::last_sync), hv::json::field("events_synced", &R::events_synced),
        hv::json::field("events_pending", &R::events_pending), hv::json::field("last_error", &R::last_error),
        hv::json::field("console_url", &R::console_url));
};

namespace hv::cloud_sync {

std::string SyncStatus::to_json() const {
    std::shared_lock lk(mu);
    return json::to_string(record);
}

std::string CloudSync::instance_id_for(std::string_view host) {
    const std::string text = std::string(host) + "-linux-x86_64";
    return "hv-" + digest::sha256_hex(text).substr(0, 16);
}

CloudSync::CloudSync(std::shared_ptr<analyzer::Timeline> timeline, std::string url, std::string token,
                     uint64_t interval, Options options)
    : timeline_(std::move(timeline)),
      url_(std::move(url)),
      token_(std::move(token)),
      interval_(std::clamp(interval, kMinIntervalSecs, kMaxIntervalSecs)),
      options_(std::move(options)) {
    if (interval_ != interval)
        log::warn(kIntervalClamped, {{"configured_secs", interval}, {"interval_secs", interval_}});
    instance_id_ = instance_id_for(options_.hostname ? *options_.hostname : platform::hostname());
    status_->record.console_url = url_;
    if (!options_.sleep) options_.sleep = timer_sleep;
}

std::shared_ptr<CloudSync> CloudSync::create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs,
                                             Options options) {
    return std::make_shared<CloudSync>(std::move(timeline), std::move(console_url), std::move(registration_token),
                                       sync_interval_secs, std::move(options));
}

std::shared_ptr<CloudSync> CloudSync::create(std::shared_ptr<analyzer::Timeline> timeline, std::string console_url,
                                             std::string registration_token, uint64_t sync_interval_secs) {
    return create(std::move(timeline), std::move(console_url), std::move(registration_token), sync_interval_secs,
                  Options{});
}

template <class F>
async::Task<std::invoke_result_t<F&>> CloudSync::blocking(F f) {
    if (!options_.blocking) co_return f();
    co_return co_await async::run_blocking(*options_.blocking, std::move(f));
}

async::Task<Result<uint64_t>> CloudSync::sync_batch(SyncCursor& cur) {
    if (!url_.starts_with(kHttpsPrefix)) co_return fail(std::string(kNotHttps));
    auto timeline = timeline_;

    if (cur.lookup) {
        auto find = [timeline, id = cur.cursor] { return timeline->position_of(id); };
        auto found = co_await blocking(std::move(find));
        if (!found) co_return fail(std::move(found.error()));
        // An id the timeline does not hold: from the oldest again.
        cur.position = *found;
        cur.lookup = false;
    }

    // Events that cannot be sent at all (unreadable, or over the byte limit alone) are passed
    // over; the read goes on until something is appended or nothing is left.
    std::optional<analyzer::TimelinePosition> consumed = cur.position;
    std::string events;
    size_t appended = 0;
    size_t total = 0;
    std::string batch_cursor;
    for (;;) {
        auto read = [timeline, after = consumed] { return timeline->stored_after(after, kBatchEvents); };
        auto stored = co_await blocking(std::move(read));
        if (!stored) co_return fail(std::move(stored.error()));
        if (stored->empty()) break;
        bool full = false;
        for (auto& s : *stored) {
            auto event = SecurityEvent::from_json(s.json);
            if (!event) {
                consumed = std::move(s.position);
                continue;
            }
            std::string text = event->to_json();
            if (text.size() > kBatchBytes) {
                log::warn(kEventTooLarge, {{"id", event->id}, {"bytes", text.size()}});
                consumed = std::move(s.position);
                continue;
            }
            if (total + text.size() > kBatchBytes) {
                full = true;
                break;
            }
            total += text.size();
            if (appended > 0) events.push_back(',');
            events += text;
            ++appended;
            batch_cursor = event->id;
            consumed = std::move(s.position);
        }
        if (appended > 0 || full || stored->size() < kBatchEvents) break;
    }
    if (appended == 0) {
        // Only passed-over events: nothing to send, and the position moves past them.
        if (consumed != cur.position) {
            cur.position = std::move(consumed);
            cur.lookup = false;
        }
        co_return uint64_t{0};
    }

    const uint64_t sequence = ++cur.sequence;
    std::string body;
    {
        json::Writer w(body);
        w.begin_object();
        w.key("instance_id");
        w.string(instance_id_);
        w.key("events");
        w.raw("[" + events + "]");
        w.key("cursor");
        w.string(batch_cursor);
        w.key("sequence");
        w.u64(sequence);
        w.end_object();
    }
    events.clear();
    events.shrink_to_fit();

    http::Client::Options copts;
    copts.ca_file = options_.ca_file;
    copts.max_idle_connections = 1;
    auto client = http::Client::create(std::move(copts));
    if (!client) co_return fail(std::string(kClientFailed));

    http::Request req;
    req.method = "POST";
    req.url = ingest_url(url_);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    req.body = std::move(body);
    req.timeout = options_.request_timeout;
    req.connect_timeout = std::min(options_.request_timeout, http::kDefaultConnectTimeout);
    req.max_body = kMaxReplyBytes;
    auto reply = co_await http::fetch(*client, std::move(req));
    if (!reply) co_return fail(std::move(reply.error()).context(std::string(kPostFailed)));
    if (reply->status < 200 || reply->status > 299)
        co_return fail("Cloud sync returned HTTP " + http::status_text(reply->status));
    if (reply->truncated)
        co_return fail(sync_caused("reply larger than " + std::to_string(kMaxReplyBytes) + " bytes", kParseFailed));
    auto parsed = json::from_json<SyncResponse>(reply->body);
    if (!parsed) co_return fail(sync_caused(parsed.error().to_string(), kParseFailed));
    if (parsed->status != "ok")
        co_return fail("Cloud sync error: " + (parsed->message ? *parsed->message : std::string("unknown")));

    cur.position = std::move(consumed);
    if (parsed->cursor && *parsed->cursor != batch_cursor) {
        cur.cursor = std::move(*parsed->cursor);
        cur.lookup = true;
    } else {
        cur.cursor = std::move(batch_cursor);
        cur.lookup = false;
    }
    log::info(kBatchSent, {{"count", appended}, {"sequence", sequence}});
    co_return uint64_t{appended};
}

async::Task<void> CloudSync::update_pending(const SyncCursor& cur) {
    auto timeline = timeline_;
    // A console-named cursor not looked up yet: counted from the last accepted event.
    auto count = [timeline, after = cur.position] { return timeline->count_after(after); };
    auto n = co_await blocking(std::move(count));
    if (!n) co_return;
    {
        std::shared_lock lk(status_->mu);
        if (status_->record.events_pending == *n) co_return;
    }
    std::unique_lock lk(status_->mu);
    status_->record.events_pending = *n;
}

async::Task<void> CloudSync::run(std::shared_ptr<CloudSync> self) {
    co_await self->options_.sleep(self->options_.first_delay);
    SyncCursor cur;
    std::chrono::milliseconds backoff = kFirstBackoff;
    for (;;) {
        auto n = co_await self->sync_batch(cur);
        std::chrono::milliseconds wait;
        if (n) {
            backoff = kFirstBackoff;
            if (*n > 0) {
                std::unique_lock lk(self->status_->mu);
                auto& r = self->status_->record;
                r.connected = true;
                r.events_synced += *n;
                r.last_sync = time::format_offset(time::now());
                r.last_error.reset();
            }
            wait = std::chrono::seconds(self->interval_);
        } else {
            const std::string& msg = n.error().message();
            log::warn(kSyncFailed, {{"err", n.error()}});
            {
                std::unique_lock lk(self->status_->mu);
                self->status_->record.connected = false;
                self->status_->record.last_error = msg;
            }
            wait = backoff;
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        }
        if (self->url_.starts_with(kHttpsPrefix)) co_await self->update_pending(cur);
        co_await self->options_.sleep(wait);
    }
}

async::Task<void> cloud_sync_task(std::shared_ptr<CloudSync> sync) { co_await CloudSync::run(std::move(sync)); }

}  // namespace hv::cloud_sync
