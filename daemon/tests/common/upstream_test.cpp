// Origins of the upstream client as the address seam gives them.
#include <gtest/gtest.h>

#include "common/upstream.hpp"

namespace {

using hv::upstream::parse_origin;

TEST(UpstreamOrigin, Parses) {
    struct Row {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* authority;
    };
    for (const Row& r : {Row{"https://api.openai.com", "api.openai.com", 443, "api.openai.com"},
                         Row{"https://api.openai.com/", "api.openai.com", 443, "api.openai.com"},
                         Row{"https://127.0.0.1:8443", "127.0.0.1", 8443, "127.0.0.1:8443"},
                         Row{"https://[::1]:9000", "::1", 9000, "[::1]:9000"},
                         Row{"https://[::1]", "::1", 443, "[::1]"}}) {
        auto o = parse_origin(r.url);
        ASSERT_TRUE(o) << r.url;
        EXPECT_EQ(o->host, r.host);
        EXPECT_EQ(o->port, r.port);
        EXPECT_EQ(o->authority(), r.authority);
    }
    for (const char* bad : {"http://api.openai.com", "https://", "https://h/v1", "https://h?x", "https://u@h",
                            "https://h:", "https://h:0", "https://h:65536", "https://h:12a", "https://[::1"})
        EXPECT_FALSE(parse_origin(bad)) << bad;
}

}  // namespace
