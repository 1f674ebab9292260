#include "proxy/pattern_reload.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"

namespace hv::proxy {
namespace {

struct PatternPayload {
    uint32_t version = 0;
    std::string published_at;
    std::vector<PatternDef> injection_patterns;
    std::vector<PatternDef> response_patterns;
    std::vector<IocEntry> iocs;  // absent: none
};

}  // namespace
}  // namespace hv::proxy

template <>
struct hv::json::Record<hv::proxy::SignedPatternFile> {
    using T = hv::proxy::SignedPatternFile;
    static constexpr std::string_view name = "SignedPatternFile";
    static constexpr auto fields = std::make_tuple(field("payload", &T::payload), field("signature", &T::signature));
};

template <>
struct hv::json::Record<hv::proxy::PatternDef> {
    using T = hv::proxy::PatternDef;
    static constexpr std::string_view name = "PatternDef";
    static constexpr auto fields =
        std::make_tuple(field("category", &T::category), field("label", &T::label), field("regex", &T::regex));
};

template <>
struct hv::json::Record<hv::proxy::PatternPayload> {
    using T = hv::proxy::PatternPayload;
    static constexpr std::string_view name = "PatternPayload";
    static constexpr auto fields = std::make_tuple(
        field("version", &T::version), field("published_at", &T::published_at),
        field("injection_patterns", &T::injection_patterns), field("response_patterns", &T::response_patterns),
        field("iocs", &T::iocs, Defaulted));
};

namespace hv::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kZeroKey = "0000000000000000000000000000000000000000000000000000000000000000";

Error error_with_context(std::string cause, std::string_view outer) {
    return Error(std::move(cause)).context(std::string(outer));
}

async::Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace


PatternReloader::PatternReloader(std::shared_ptr<PatternStore> store, std::string url,
                                 std::optional<std::string> public_key_hex, uint64_t check_interval_secs)
    : PatternReloader(std::move(store), std::move(url), std::move(public_key_hex), check_interval_secs, Options{}) {}

PatternReloader::PatternReloader(std::shared_ptr<PatternStore> store, std::string url,
                                 std::optional<std::string> public_key_hex, uint64_t check_interval_secs,
                                 Options options)
    : store_(std::move(store)),
      url_(std::move(url)),
      public_key_hex_(std::move(public_key_hex)),
      check_interval_secs_(check_interval_secs),
      options_(std::move(options)) {}

std::chrono::milliseconds PatternReloader::pause() const {
    // About 31 years: as good as never, and still within what the timer's clock can add.
    constexpr uint64_t kMaxSecs = 1'000'000'000;
    const auto configured = std::chrono::milliseconds(std::min(check_interval_secs_, kMaxSecs) * 1000);
    return std::max(configured, options_.min_pause);
}

async::Task<void> PatternReloader::run(std::shared_ptr<PatternReloader> self) {
    co_await sleep_for(self->options_.first_delay);
    for (;;) {
        auto done = co_await self->reload_once();
        if (!done) log::warn(kReloadFailed, {{"err", done.error()}});
        co_await sleep_for(self->pause());
    }
}

async::Task<Result<void>> PatternReloader::reload_once() {
    log::info(kFetching, {{"url", url_}});
    if (!url_.starts_with(kHttpsPrefix)) co_return fail(std::string(kUrlNotHttps));

    http::Client::Options copts;
    copts.ca_file = options_.ca_file;
    auto client = http::Client::create(std::move(copts));

    http::Request req;
    req.method = "GET";
    req.url = url_;
    req.timeout = options_.timeout;
    req.connect_timeout = options_.timeout;
    req.max_body = options_.max_file_bytes;
    req.partial_replies = true;
    auto reply = co_await http::fetch(*client, std::move(req));
    if (!reply) co_return fail(std::move(reply.error()).context(std::string(kFetchFailed)));

    if (reply->status < 200 || reply->status > 299)
        co_return fail(std::string(kFetchStatus) + http::status_text(reply->status));
    if (reply->broke_off)
        co_return fail(error_with_context("reply body incomplete: " + *reply->broke_off, kSignedFileInvalid));
    if (reply->truncated)
        co_return fail(error_with_context(
            "pattern file larger than " + std::to_string(options_.max_file_bytes) + " bytes", kSignedFileInvalid));

    co_return apply(reply->body);
}

Result<void> PatternReloader::apply(std::string_view body) {
    auto file = json::from_json<SignedPatternFile>(body);
    if (!file) return fail(error_with_context(file.error().to_string(), kSignedFileInvalid));

    if (auto verified = verify_signature(*file); !verified) return verified;

    auto payload = json::from_json<PatternPayload>(file->payload);
    if (!payload) return fail(error_with_context(payload.error().to_string(), kPayloadInvalid));
    if (payload->version != 1) return fail(std::string(kSchemaUnsupported) + std::to_string(payload->version));

    // A feed older than the applied one is refused (replayed files); texts that are not times
    // are not compared.
    if (const auto current = store_->feed_version()) {
        const auto incoming_at = time::parse_rfc3339(payload->published_at);
        const auto current_at = time::parse_rfc3339(*current);
        if (incoming_at && current_at && *incoming_at < *current_at)
            return fail(std::string(kDowngradeRefused) + payload->published_at + " is older than " + *current);
    }

    auto injection = injection::compile_patterns(payload->injection_patterns);
    log::info(kInjectionCompiled, {{"total", payload->injection_patterns.size()}, {"compiled", injection.size()}});
    auto response = response_filter::compile_patterns(payload->response_patterns);
    log::info(kResponseCompiled, {{"total", payload->response_patterns.size()}, {"compiled", response.size()}});

    store_->update_injection(std::move(injection));
    store_->update_response(std::move(response));
    store_->update_iocs(std::move(payload->iocs));
    store_->set_metadata(payload->published_at);
    log::info(kReloadComplete, {{"published_at", payload->published_at}});
    return {};
}

Result<void> PatternReloader::verify_signature(const SignedPatternFile& file) const {
    const std::string_view key_text = public_key_hex_ ? std::string_view(*public_key_hex_) : kZeroKey;
    if (key_text.find_first_not_of('0') == std::string_view::npos) return fail(std::string(kKeyPlaceholder));

    auto key_bytes = digest::hex_decode(key_text);
    if (!key_bytes) return fail(std::move(key_bytes.error()).context(std::string(kKeyHexInvalid)));
    if (key_bytes->size() != 32) return fail(std::string(kKeyLength) + std::to_string(key_bytes->size()));
    ed25519::PublicKey key;
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    if (!ed25519::is_point(key)) return fail(error_with_context("not a point of the curve", kKeyNotPoint));

    auto sig_bytes = digest::hex_decode(file.signature);
    if (!sig_bytes) return fail(std::move(sig_bytes.error()).context(std::string(kSignatureHexInvalid)));
    if (sig_bytes->size() != 64) return fail(std::string(kSignatureLength) + std::to_string(sig_bytes->size()));
    ed25519::Signature sig;
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());

    if (!ed25519::verify(key, sig, file.payload))
        return fail(error_with_context("signature does not match the payload", kSignatureMismatch));
    log::debug(kSignatureVerified);
    return {};
}

}  // namespace hv::proxy
