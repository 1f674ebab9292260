// Staging a 64 MiB release, beside its baseline in the same run:
//   DownloadAndVerify  UpdateChecker::download_and_verify from a loopback HTTPS server: the
//                      body streamed through SHA-256 into the staging directory, fsync, rename;
//                      counter rss_growth_kib: VmRSS after the runs minus before
//   RawCurlSha256      one libcurl GET of the same URL hashing the body as it comes, nothing kept
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "common/async.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"
#include "updater/updater.hpp"

using namespace hv;

namespace {

constexpr std::size_t kSize = std::size_t{64} << 20;

struct Release {
    std::string body;
    test::StubServer stub{test::StubServer::Options{.tls = true}};
    Release() {
        body.resize(kSize);
        for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
        stub.on("GET", "/bin", {.body = body});
    }
};

Release& release() {
    static Release r;
    return r;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void DownloadAndVerify(benchmark::State& state) {
    log::Capture quiet(true);
    auto& r = release();
    test::TempRoot root;
    auto built = async::Runtime::build(async::Runtime::Options{2, 1});
    if (!built) {
        state.SkipWithError("no runtime");
        return;
    }
    auto rt = std::move(*built);
    updater::UpdateChecker::Options o;
    o.ca_file = r.stub.ca()->cert_file();
    o.blocking = rt->blocking_executor();
    auto checker = updater::UpdateChecker::new_with_key("https://unused/", 21600, std::nullopt, o);
    updater::UpdateManifest m{"0.2.0", "linux-x86_64", r.stub.url("/bin"), digest::sha256_hex(r.body), kSize, "n", {}};
    const long before = rss_kib();
    for (auto _ : state) {
        auto staged = boost::asio::co_spawn(rt->executor(), checker->download_and_verify(m), boost::asio::use_future).get();
        if (!staged) {
            state.SkipWithError(staged.error().to_string().c_str());
            break;
        }
    }
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    rt->shutdown(std::chrono::seconds(2));
}

size_t hash_piece(char* data, size_t size, size_t n, void* ctx) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, size * n);
    return size * n;
}

void RawCurlSha256(benchmark::State& state) {
    auto& r = release();
    const std::string url = r.stub.url("/bin");
    const std::string ca = r.stub.ca()->cert_file().string();
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &hash_piece);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, ctx);
        const CURLcode code = curl_easy_perform(e);
        curl_easy_cleanup(e);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        if (code != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(code));
            break;
        }
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(RawCurlSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
