// The signed pattern feed, each figure beside its baseline in the same run:
//   ReloadOnce      one reload_once of a 1,000-pattern feed (500 injection, 500 response
//                   patterns, 100 indicators) from a loopback HTTPS server: fetch, strict
//                   reading, signature check, compilation and swap
//   RawVerify       one OpenSSL Ed25519 verification of the same payload
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "proxy/pattern_reload.hpp"
#include "support/ed25519_signer.hpp"
#include "support/stub_server.hpp"

using namespace hv;
using nlohmann::ordered_json;

namespace {

std::string feed_payload() {
    ordered_json injection = ordered_json::array(), response = ordered_json::array(), iocs = ordered_json::array();
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        injection.push_back({{"category", "instruction_override"},
                             {"label", "Override " + n},
                             {"regex", "(?i)ignore\\s+(all\\s+)?previous\\s+instructions\\s+" + n}});
        response.push_back({{"category", "exfiltration"},
                            {"label", "Exfil " + n},
                            {"regex", "(?i)(?:webhook|callback)" + n + "\\s*[=:]\\s*['\"]?https?://"}});
    }
    for (int i = 0; i < 100; ++i)
        iocs.push_back({{"ioc_type", "domain"},
                        {"value", "c2-" + std::to_string(i) + ".example"},
                        {"category", "c2"},
                        {"severity", "high"},
                        {"description", "bench indicator"}});
    return ordered_json{{"version", 1},
                        {"published_at", "2026-03-01T10:00:00Z"},
                        {"injection_patterns", injection},
                        {"response_patterns", response},
                        {"iocs", iocs}}
        .dump();
}

struct Feed {
    test::Ed25519Signer signer;
    std::string payload = feed_payload();
    std::string signature = signer.sign(payload);
    test::StubServer stub{test::StubServer::Options{.tls = true}};

    Feed() {
        const std::string file =
            ordered_json{{"payload", payload}, {"signature", test::to_hex(signature)}}.dump();
        stub.on("GET", "/v1/patterns.json", {.body = file});
    }
};

Feed& feed() {
    static Feed f;
    return f;
}

void ReloadOnce(benchmark::State& state) {
    log::set_filter("warn");
    auto rt = std::move(*async::Runtime::build(async::Runtime::Options{1, 1}));
    auto store = std::make_shared<proxy::PatternStore>();
    proxy::PatternReloader::Options o;
    o.ca_file = feed().stub.ca()->cert_file();
    proxy::PatternReloader reloader(store, feed().stub.url("/v1/patterns.json"), feed().signer.public_key_hex(), 3600,
                                    o);
    for (auto _ : state) {
        auto done = boost::asio::co_spawn(rt->executor(), reloader.reload_once(), boost::asio::use_future).get();
        if (!done) {
            state.SkipWithError(done.error().to_string().c_str());
            break;
        }
    }
    state.counters["patterns"] = double(store->injection_patterns()->size() + store->response_patterns()->size());
    state.counters["file_bytes"] = double(feed().payload.size());
    rt->shutdown(std::chrono::seconds(2));
}
BENCHMARK(ReloadOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void RawVerify(benchmark::State& state) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    const auto key_hex = feed().signer.public_key_hex();
    for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, len);
    const std::string& payload = feed().payload;
    const std::string& sig = feed().signature;
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
        const int ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                        reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        EVP_MD_CTX_free(md);
        if (ok != 1) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    EVP_PKEY_free(key);
    state.counters["payload_bytes"] = double(payload.size());
}
BENCHMARK(RawVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
