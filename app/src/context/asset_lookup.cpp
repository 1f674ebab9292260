#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "common/log.hpp"

namespace hv::app::assets {

namespace {

const AssetEntry* find_entry(const AssetTable& t, std::string_view path) {
    auto it = std::lower_bound(t.entries.begin(), t.entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    return it != t.entries.end() && it->path == path ? &*it : nullptr;
}

// One-call decode into a buffer of the recorded size; a stream that fails, or that does not
// give exactly that many bytes, is no file.
std::optional<std::vector<unsigned char>> decode_entry(const AssetTable& t, const AssetEntry& e) {
    if (std::size_t(e.offset) + e.compressed > t.blob.size()) return std::nullopt;
    std::vector<unsigned char> out(e.size);
    std::size_t n = out.size();
    BrotliDecoderResult r = BrotliDecoderDecompress(e.compressed, t.blob.data() + e.offset, &n, out.data());
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != e.size) {
        log::warn("Embedded asset does not decode", {{"path", e.path}});
        return std::nullopt;
    }
    return out;
}

std::optional<FoundAsset> try_entry(const AssetTable& t, std::string_view path) {
    const AssetEntry* e = find_entry(t, path);
    if (!e) return std::nullopt;
    auto bytes = decode_entry(t, *e);
    if (!bytes) return std::nullopt;
    return FoundAsset{e->path, content_type(e->path), std::move(*bytes)};
}

}  // namespace

std::optional<FoundAsset> lookup_asset(const AssetTable& table, std::string_view request) {
    std::string key;
    if (request.empty()) request = "index.html";
    if (request.front() != '/') key = "/";
    key += request;

    if (auto hit = try_entry(table, key)) return hit;
    const std::string candidates[] = {key + ".html", key + "/index.html", "/index.html"};
    for (const auto& c : candidates) {
        log::debug("Asset not found, trying fallback", {{"path", key.size() > 256 ? key.substr(0, 256) : key},
                                                        {"fallback", c.size() > 256 ? c.substr(0, 256) : c}});
        if (auto hit = try_entry(table, c)) return hit;
    }
    return std::nullopt;
}

std::string_view content_type(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string_view ext = path.substr(dot + 1);
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html"},      {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"css", "text/css"},        {"svg", "image/svg+xml"},  {"woff2", "font/woff2"},
        {"woff", "font/woff"},      {"png", "image/png"},      {"ico", "image/x-icon"},
        {"json", "application/json"}, {"wasm", "application/wasm"}, {"txt", "text/plain"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.mime;
    return "application/octet-stream";
}

}  // namespace hv::app::assets
