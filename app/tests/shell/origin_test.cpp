// Where the window may go, and which bundle file an address names.
#include <gtest/gtest.h>

#include "shell/origin.hpp"

namespace {

using hv::app::Navigation;

TEST(Navigation, TheWindowStaysOnItsOwnScheme) {
    struct Case {
        const char* url;
        Navigation want;
    };
    const Case cases[] = {
        {"halvorin://localhost/index.html", Navigation::Stay},
        {"halvorin://localhost/a/b.js?x=1#y", Navigation::Stay},
        {"halvorin://evil/index.html", Navigation::Refuse},
        {"halvorinx://localhost/index.html", Navigation::Refuse},
        {"https://example.org", Navigation::Open},
        {"HTTP://example.org/x", Navigation::Open},
        {"http:", Navigation::Refuse},
        {"mailto:a@b.c", Navigation::Open},
        {"tel:+4712345678", Navigation::Open},
        {"mailto:", Navigation::Refuse},
        {"file:///etc/passwd", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"data:text/html,<p>x</p>", Navigation::Refuse},
        {"about:blank", Navigation::Refuse},
        {"ftp://example.org/", Navigation::Refuse},
        {"", Navigation::Refuse},
        {"relative/path", Navigation::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(hv::app::classify_navigation(c.url), c.want) << c.url;
}

TEST(Navigation, BundlePaths) {
    EXPECT_EQ(hv::app::app_url("index.html"), "halvorin://localhost/index.html");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/index.html"), "index.html");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/"), "index.html");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/assets/a.js?v=2"), "assets/a.js");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/../etc/passwd"), "");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/a/%2e%2e/b"), "");
    EXPECT_EQ(hv::app::bundle_path("halvorin://localhost/a//b"), "");
    EXPECT_EQ(hv::app::bundle_path("https://localhost/index.html"), "");
}

TEST(Navigation, PagesBelowTheDevelopmentServer) {
    using hv::app::is_below;
    const std::string_view dev = "http://localhost:1420/";
    EXPECT_TRUE(is_below("http://localhost:1420/", dev));
    EXPECT_TRUE(is_below("http://localhost:1420/threats?x=1", dev));
    EXPECT_FALSE(is_below("http://localhost:14200/", dev));
    EXPECT_FALSE(is_below("http://localhost:1420@evil.example/", dev));
    EXPECT_FALSE(is_below("https://localhost:1420/", dev));
    EXPECT_FALSE(is_below("http://localhost:1420", dev));
    EXPECT_FALSE(is_below("http://localhost:1420/", ""));
    EXPECT_FALSE(is_below("", ""));
    EXPECT_EQ(hv::app::page_pattern(dev), "http://localhost/*");
    EXPECT_EQ(hv::app::page_pattern("http://127.0.0.1:5173/"), "http://127.0.0.1/*");
    EXPECT_EQ(hv::app::page_pattern("http://[::1]:1420/"), "http://[::1]/*");
    EXPECT_EQ(hv::app::page_pattern("http://[::1]/"), "http://[::1]/*");
    EXPECT_EQ(hv::app::page_pattern(""), "");
}

}  // namespace
