// The one place for built-in remote addresses and its test overrides.
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/vendor.hpp"

namespace hv::config::vendor {
namespace {

TEST(Vendor, BuiltInAddressesAndOverrides) {
    ::unsetenv("HALVORIN_VENDOR_URL");
    ::unsetenv("HALVORIN_SENTINEL_URL");
    EXPECT_EQ(pattern_feed_url(), "https://api.halvorin.io/v1/patterns.json");
    EXPECT_EQ(sentinel_base_url("ab12"), "https://ab12.ods.opinsights.azure.com");

    ::setenv("HALVORIN_VENDOR_URL", "https://127.0.0.1:8443/", 1);
    ::setenv("HALVORIN_SENTINEL_URL", "https://127.0.0.1:9443/{workspace}", 1);
    EXPECT_EQ(pattern_feed_url(), "https://127.0.0.1:8443/v1/patterns.json");
    EXPECT_EQ(sentinel_base_url("ab12"), "https://127.0.0.1:9443/ab12");

    set_base_url_override("http://127.0.0.1:1");
    set_sentinel_url_override("http://127.0.0.1:2");
    EXPECT_EQ(crash_report_url(), "http://127.0.0.1:1/v1/crash");
    EXPECT_EQ(sentinel_base_url("ab12"), "http://127.0.0.1:2");
    set_base_url_override(std::nullopt);
    set_sentinel_url_override(std::nullopt);
    ::unsetenv("HALVORIN_VENDOR_URL");
    ::unsetenv("HALVORIN_SENTINEL_URL");
    EXPECT_EQ(update_manifest_url(), "https://api.halvorin.io/v1/manifest.json");
}

TEST(Vendor, ProviderOriginsAndGatewayAddress) {
    for (const char* v : {"HALVORIN_OPENAI_URL", "HALVORIN_ANTHROPIC_URL", "HALVORIN_GOOGLE_URL", "HALVORIN_GATEWAY_ADDR"})
        ::unsetenv(v);
    EXPECT_EQ(provider_origin(Provider::OpenAi), "https://api.openai.com");
    EXPECT_EQ(provider_origin(Provider::Anthropic), "https://api.anthropic.com");
    EXPECT_EQ(provider_origin(Provider::Google), "https://generativelanguage.googleapis.com");
    EXPECT_EQ(gateway_addr(), "127.0.0.1:7710");

    ::setenv("HALVORIN_ANTHROPIC_URL", "https://127.0.0.1:9444/", 1);
    ::setenv("HALVORIN_GATEWAY_ADDR", "127.0.0.1:17710", 1);
    EXPECT_EQ(provider_origin(Provider::Anthropic), "https://127.0.0.1:9444");
    EXPECT_EQ(provider_origin(Provider::OpenAi), "https://api.openai.com");
    EXPECT_EQ(gateway_addr(), "127.0.0.1:17710");

    set_provider_origin_override(Provider::Google, "https://127.0.0.1:3");
    set_gateway_addr_override("127.0.0.1:4");
    EXPECT_EQ(provider_origin(Provider::Google), "https://127.0.0.1:3");
    EXPECT_EQ(gateway_addr(), "127.0.0.1:4");
    set_provider_origin_override(Provider::Google, std::nullopt);
    set_gateway_addr_override(std::nullopt);
    ::unsetenv("HALVORIN_ANTHROPIC_URL");
    ::unsetenv("HALVORIN_GATEWAY_ADDR");
    EXPECT_EQ(provider_origin(Provider::Google), "https://generativelanguage.googleapis.com");
    EXPECT_EQ(gateway_addr(), "127.0.0.1:7710");
}

}  // namespace
}  // namespace hv::config::vendor
