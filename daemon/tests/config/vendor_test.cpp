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

}  // namespace
}  // namespace hv::config::vendor
