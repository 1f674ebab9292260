// Server contexts minted per intercepted host and reused until their leaf nears expiry.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "identity/ca.hpp"
#include "proxy/leaf_cache.hpp"

namespace fp = hv::forward_proxy;
using hv::identity::SpiffeCa;

namespace {

class LeafCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hv-leafcache-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto ca = SpiffeCa::generate_new(hv::identity::CaLocation{dir_, false});
        ASSERT_TRUE(ca) << ca.error().message();
        ca_ = std::make_shared<const SpiffeCa>(std::move(*ca));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::shared_ptr<const SpiffeCa> ca_;
};

bool names_host(const fp::ServerContext& ctx, const char* host) {
    X509* cert = SSL_CTX_get0_certificate(ctx.get());
    return cert && X509_check_host(cert, host, 0, 0, nullptr) == 1;
}

TEST_F(LeafCacheTest, OneContextPerHostUntilNearExpiry) {
    fp::LeafCache cache(ca_);
    auto a = cache.get("api.openai.com.test");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(names_host(*a, "api.openai.com.test"));
    auto again = cache.get("api.openai.com.test");
    ASSERT_TRUE(again);
    EXPECT_EQ(a->get(), again->get());

    auto b = cache.get("api.anthropic.com.test");
    ASSERT_TRUE(b);
    EXPECT_NE(a->get(), b->get());
    EXPECT_TRUE(names_host(*b, "api.anthropic.com.test"));

    // Leaves live a day: 23.5 h on, under an hour is left and a new one is minted.
    const auto later = fp::LeafCache::Clock::now() + std::chrono::minutes(23 * 60 + 30);
    auto renewed = cache.get("api.openai.com.test", later);
    ASSERT_TRUE(renewed);
    EXPECT_NE(a->get(), renewed->get());
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(LeafCacheTest, LeastRecentlyUsedHostLeavesFirst) {
    fp::LeafCache cache(ca_, 2);
    auto a = cache.get("a.test");
    auto b = cache.get("b.test");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(cache.get("a.test"));  // b is now the least recent
    ASSERT_TRUE(cache.get("c.test"));
    EXPECT_EQ(cache.size(), 2u);
    auto a2 = cache.get("a.test");
    auto b2 = cache.get("b.test");
    ASSERT_TRUE(a2 && b2);
    EXPECT_EQ(a->get(), a2->get());
    EXPECT_NE(b->get(), b2->get());
}

TEST(ServerConfig, Errors) {
    auto none = fp::make_server_config("", "not a key");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no private key in leaf PEM");
}

}  // namespace
