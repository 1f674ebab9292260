// The application context: the embedded front end as the window's page sees it, the window icon,
// identity and the permission table.
#include "context/context.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "context/permissions.hpp"

namespace fs = std::filesystem;
using namespace hv::app;

namespace {

const fs::path kDist = fs::path(HV_SOURCE_DIR) / "app/ui/dist";

std::vector<unsigned char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<unsigned char> bytes_of(const std::optional<Asset>& a) {
    return a ? std::vector<unsigned char>(a->bytes.begin(), a->bytes.end()) : std::vector<unsigned char>{};
}

std::string expected_type(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

class AppContextTest : public ::testing::Test {
protected:
    HvAppContext ctx;
};

TEST_F(AppContextTest, EveryDistFileAnswersItsBytesAndType) {
    ASSERT_TRUE(fs::exists(kDist / "index.html"));
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string rel = fs::relative(e.path(), kDist).generic_string();
        for (const std::string& request : {"/" + rel, rel}) {
            auto a = ctx.asset(request);
            ASSERT_TRUE(a) << request;
            EXPECT_EQ(bytes_of(a), file_bytes(e.path())) << request;
            EXPECT_EQ(a->mime, expected_type(e.path())) << request;
        }
    }
    EXPECT_EQ(size_t(files), assets::bundled_assets().entries.size());
    // Twice the same answer: the decoded copy is kept.
    auto a = ctx.asset("/index.html"), b = ctx.asset("index.html");
    EXPECT_EQ(a->bytes.data(), b->bytes.data());
}

TEST_F(AppContextTest, PathsOutsideTheTableAnswerThePageDocument) {
    const auto page = file_bytes(kDist / "index.html");
    const std::string huge(64 * 1024, 'a');
    const std::string with_nul("/assets/\0x.js", 13);
    for (std::string request : {std::string(""), std::string("/"), std::string("/threats"),
                                std::string("/assets/none.js"), std::string("/sessions/abc"), std::string(".."),
                                std::string("/../../etc/passwd"), std::string("/%2e%2e/%2e%2e/etc/passwd"),
                                std::string("/index.html?x=1"), with_nul, "/" + huge}) {
        auto a = ctx.asset(request);
        ASSERT_TRUE(a) << request.substr(0, 40);
        EXPECT_EQ(a->mime, "text/html") << request.substr(0, 40);
        EXPECT_EQ(bytes_of(a), page) << request.substr(0, 40);
    }
}

TEST(AssetLookup, AnUndecodableEntryCountsAsMissing) {
    assets::AssetTable real = assets::bundled_assets();
    std::vector<assets::AssetEntry> entries(real.entries.begin(), real.entries.end());
    const assets::AssetEntry* script = nullptr;
    for (auto& e : entries)
        if (e.path.ends_with(".js")) {
            e.compressed /= 2;  // truncated stream
            script = &e;
        }
    ASSERT_NE(script, nullptr);
    assets::AssetTable t{entries, real.blob};
    auto a = assets::lookup_asset(t, script->path);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path, "/index.html");
    EXPECT_EQ(a->bytes, file_bytes(kDist / "index.html"));

    // An entry whose stream runs past the blob, and a page document that does not decode.
    for (auto& e : entries) {
        if (e.path == "/index.html") e.compressed = 3;
        else e.offset = std::uint32_t(real.blob.size());
    }
    EXPECT_FALSE(assets::lookup_asset(t, "/"));
    EXPECT_FALSE(assets::lookup_asset(t, entries.front().path));
}

TEST(AssetLookup, FallbacksTryHtmlThenIndexThenThePage) {
    // A table of its own: "/about.html" and "/docs/index.html" besides the page document.
    assets::AssetTable real = assets::bundled_assets();
    const assets::AssetEntry* page = nullptr;
    for (const auto& e : real.entries)
        if (e.path == "/index.html") page = &e;
    ASSERT_NE(page, nullptr);
    std::vector<assets::AssetEntry> entries = {{"/about.html", page->offset, page->compressed, page->size},
                                               {"/docs/index.html", page->offset, page->compressed, page->size},
                                               *page};
    assets::AssetTable t{entries, real.blob};
    struct Case {
        const char* request;
        const char* answered_by;
    };
    for (auto c : {Case{"/about", "/about.html"}, Case{"/docs", "/docs/index.html"}, Case{"docs", "/docs/index.html"},
                   Case{"/docs/", "/index.html"}, Case{"/nothing", "/index.html"}}) {
        auto a = assets::lookup_asset(t, c.request);
        ASSERT_TRUE(a) << c.request;
        EXPECT_EQ(a->path, c.answered_by) << c.request;
    }
}

TEST(AssetLookup, ContentTypeByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    for (auto c : {Case{"/index.html", "text/html"}, Case{"/a/b.js", "text/javascript"}, Case{"/x.css", "text/css"},
                   Case{"/m.svg", "image/svg+xml"}, Case{"/f.woff2", "font/woff2"}, Case{"/i.png", "image/png"},
                   Case{"/data.bin", "application/octet-stream"}, Case{"/noext", "application/octet-stream"},
                   Case{"/dir.d/file", "application/octet-stream"}, Case{"/x.JS", "application/octet-stream"}})
        EXPECT_EQ(assets::content_type(c.path), c.type) << c.path;
}

TEST_F(AppContextTest, WindowIconIsTheMarkOnATransparentGround) {
    auto px = ctx.window_icon_rgba();
    ASSERT_EQ(px.size(), 4096u);
    auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    int opaque = 0;
    for (int i = 0; i < 1024; ++i) opaque += px[i * 4 + 3] == 255;
    EXPECT_GT(opaque, 200);
    auto png = ctx.tray_icon_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
}

TEST_F(AppContextTest, IdentityWindowAndPackaging) {
    EXPECT_EQ(ctx.identity().product_name, "Halvorin Security");
    EXPECT_EQ(ctx.identity().package_name, "halvorin-app");
    EXPECT_EQ(ctx.identity().version, (SemVer{0, 1, 0}));
    EXPECT_EQ(ctx.app_id(), "com.halvorin.security");
    EXPECT_EQ(ctx.dev_url(), "http://localhost:1420/");
    // Only a development build (the Debug type) has the window load it; others load the bundle.
    EXPECT_EQ(ctx.development_url(), std::string_view(HV_BUILD_TYPE) == "Debug" ? "http://localhost:1420/" : "")
        << HV_BUILD_TYPE;
    EXPECT_EQ(HvAppContext::kFrontendDist, "../ui/dist");
    std::vector<std::string_view> icons(HvAppContext::icon_paths().begin(), HvAppContext::icon_paths().end());
    EXPECT_EQ(icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
    for (auto p : icons) EXPECT_TRUE(fs::exists(fs::path(HV_SOURCE_DIR) / "app" / p)) << p;
    WindowSettings w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Halvorin Security");
    EXPECT_EQ(w.entry, "index.html");
    EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1200, 800, 900, 600));
}

TEST(AssetTableTool, NoDistStopsTheBuildWithItsReason) {
    const fs::path empty = fs::temp_directory_path() / ("hv-no-dist-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    const std::string cmd = (fs::path(HV_BIN_DIR) / "hv_asset_table").string() + " " + empty.string() + " " +
                            (empty / "t.cpp").string() + " " + (empty / "t.br").string() + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int status = ::pclose(p);
    EXPECT_EQ(out, "app/ui/dist missing: run make (or npm run build in app/ui)\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(fs::exists(empty / "t.cpp"));
    fs::remove_all(empty);
}

TEST(SemVerParse, PlainTripletsOnly) {
    EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0}));
    EXPECT_EQ(parse_semver("12.30.4"), (SemVer{12, 30, 4}));
    for (const char* bad : {"", "0.1", "0.1.0.1", "01.1.0", "0.1.x", "0..1", "-1.0.0", "0.1.0-rc1", " 0.1.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Permissions, FamiliesAndTheResolvedTable) {
    struct Expect {
        const char* family;
        size_t operations, defaults;
    };
    const Expect table[] = {{"app", 14, 7},  {"event", 4, 4},     {"image", 5, 5},    {"menu", 22, 22},
                            {"path", 8, 8},  {"resources", 1, 1}, {"tray", 11, 11},   {"webview", 18, 4},
                            {"window", 76, 26}, {"opener", 5, 1}};
    auto fams = permissions::families();
    ASSERT_EQ(fams.size(), std::size(table));
    std::set<std::string_view> all;
    for (size_t i = 0; i < fams.size(); ++i) {
        EXPECT_EQ(fams[i].name, table[i].family);
        EXPECT_EQ(fams[i].operations.size(), table[i].operations) << table[i].family;
        EXPECT_EQ(fams[i].default_count, table[i].defaults) << table[i].family;
        for (auto op : fams[i].operations) {
            EXPECT_TRUE(op.starts_with(std::string(table[i].family) + ":")) << op;
            EXPECT_TRUE(all.insert(op).second) << "twice: " << op;
        }
    }
    EXPECT_EQ(fams.back().operations.front(), "opener:open");
    EXPECT_EQ(permissions::granted_operations().size(), 88u);
}

TEST(Permissions, OnlyWindowMainOnTheAppsOwnPages) {
    constexpr std::string_view app = "halvorin://localhost";
    struct Case {
        std::string_view op, label, origin;
        bool granted;
    };
    const Case cases[] = {
        {"event:listen", "main", app, true},
        {"event:unlisten", "main", app, true},
        {"event:emit", "main", app, true},
        {"event:emit_to", "main", app, true},
        {"window:inner_size", "main", app, true},
        {"window:internal_toggle_maximize", "main", app, true},
        {"app:version", "main", "http://localhost:1420", true},
        {"window:close", "main", app, false},
        {"window:set_position", "main", app, false},
        {"window:set_title", "main", app, false},
        {"webview:create_webview", "main", app, false},
        {"opener:open", "main", app, false},
        {"opener:execute", "main", app, false},
        {"no:such", "main", app, false},
        {"", "main", app, false},
        {"event:listen", "other", app, false},
        {"event:listen", "", app, false},
        {"event:listen", "Main", app, false},
        {"event:listen", "main ", app, false},
        {"event:listen", "main", "http://localhost:1420.evil", false},
        {"event:listen", "main", "https://example.com", false},
        {"event:listen", "main", "halvorin://localhost.evil", false},
        {"event:listen", "main", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissions::check(c.op, c.label, c.origin), c.granted) << c.op << " " << c.label << " " << c.origin;
}

TEST_F(AppContextTest, TheShellsShortNames) {
    EXPECT_TRUE(ctx.permitted("listen"));
    EXPECT_TRUE(ctx.permitted("unlisten"));
    EXPECT_FALSE(ctx.permitted("open"));
    EXPECT_FALSE(ctx.permitted("close"));
    EXPECT_TRUE(ctx.permission_check("event:listen", "main", "halvorin://localhost"));
    EXPECT_FALSE(ctx.permission_check("event:listen", "other", "halvorin://localhost"));
}

}  // namespace
