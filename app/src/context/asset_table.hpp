#pragma once
// The embedded front end: one entry per file of app/ui/dist, generated at build time by
// hv_asset_table, and the lookup the window's page requests go through.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app::assets {

struct AssetEntry {
    std::string_view path;     // request path, e.g. "/assets/index-CHQflGm1.js"
    std::uint32_t offset;      // of the brotli stream in the table's blob
    std::uint32_t compressed;  // its length
    std::uint32_t size;        // the file's own length
};

// Entries sorted by path.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const unsigned char> blob;
};

// The table compiled into the program, and the mark it was built with.
AssetTable bundled_assets();
// The 32 x 32 window icon: RGBA, rows top to bottom.
std::span<const unsigned char, 4096> window_icon_rgba();
// The same picture as a PNG file (the tray image).
std::span<const unsigned char> tray_icon_png();

struct FoundAsset {
    std::string_view path;  // the table entry that answered
    std::string_view mime;
    std::vector<unsigned char> bytes;
};

// The file for a request path ("", "/", "/threats", "assets/app.js"): the entry itself, else the
// path with ".html", with "/index.html", else the page document. Nothing outside the table is
// ever read; an entry that does not decode counts as missing. Empty only when the page document
// itself cannot be answered.
std::optional<FoundAsset> lookup_asset(const AssetTable& table, std::string_view request);

// The content type of a file by its extension; application/octet-stream when unknown.
std::string_view content_type(std::string_view path);

}  // namespace hv::app::assets
