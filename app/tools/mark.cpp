#include "mark.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace hv::app::tools {

namespace {

struct Rgba {
    double r, g, b, a;
};

Rgba hex_colour(std::uint32_t v) {
    return {double((v >> 16) & 0xff), double((v >> 8) & 0xff), double(v & 0xff), 255.0};
}

Rgba mix(std::uint32_t from, std::uint32_t to, double t) {
    Rgba a = hex_colour(from), b = hex_colour(to);
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 255.0};
}

// The colour of one point of the mark in its 615 x 545 view box.
Rgba mark_sample(double x, double y) {
    const Rgba none{0, 0, 0, 0}, black{0, 0, 0, 255};
    double dd = std::hypot(x - 520, y - 95);  // the disc
    if (dd < 60) return mix(0x68c88d, 0x77a5e3, ((x - 460) + (y - 35)) / 240.0);
    if (dd < 80) return black;
    double r = std::hypot(x - 280, y - 280);  // the ring and its stripes
    if (r >= 225 && r < 255) return black;
    if (r >= 225 || y < 280) return none;
    double tx = (x - 55) / 450.0;
    if (r < 75) return hex_colour(0xffffff);
    if (r < 105) return mix(0x5eb796, 0x7ba2d7, tx);
    if (r < 135) return hex_colour(0x73a5c4);
    if (r < 165) return hex_colour(0x7c8acb);
    if (r < 195) return mix(0x8382cc, 0x6fb1d2, tx);
    return hex_colour(0x856bc3);
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_be32(out, std::uint32_t(data.size()));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, out.data() + start, uInt(out.size() - start));
    put_be32(out, std::uint32_t(crc));
}

}  // namespace

std::vector<std::uint8_t> draw_mark(int side) {
    constexpr double kW = 615, kH = 545;
    constexpr int kSub = 4;
    const double scale = side / kW;
    const double top = (side - kH * scale) / 2;
    std::vector<std::uint8_t> px(std::size_t(side) * side * 4, 0);
    for (int py = 0; py < side; ++py)
        for (int pxx = 0; pxx < side; ++pxx) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    double x = (pxx + (sx + 0.5) / kSub) / scale;
                    double y = (py + (sy + 0.5) / kSub - top) / scale;
                    Rgba c = mark_sample(x, y);
                    r += c.r * c.a; g += c.g * c.a; b += c.b * c.a; a += c.a;  // premultiplied
                }
            std::uint8_t* o = &px[(std::size_t(py) * side + pxx) * 4];
            if (a > 0) {
                o[0] = std::uint8_t(std::lround(r / a));
                o[1] = std::uint8_t(std::lround(g / a));
                o[2] = std::uint8_t(std::lround(b / a));
            }
            o[3] = std::uint8_t(std::lround(a / (kSub * kSub)));
        }
    return px;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int width, int height) {
    std::vector<std::uint8_t> raw;
    raw.reserve(std::size_t(height) * (width * 4 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        auto row = rgba.begin() + std::ptrdiff_t(y) * width * 4;
        raw.insert(raw.end(), row, row + width * 4);
    }
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 9) != Z_OK) throw std::runtime_error("deflate failed");
    z.resize(zlen);

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, std::uint32_t(width));
    put_be32(ihdr, std::uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, filter 0, no interlace
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace hv::app::tools
