#pragma once
// The brand mark drawn as pixels: the same shapes as app/ui/src/assets/halvorin-icon.svg (a thick
// black ring whose lower half holds concentric stripes, and a rimmed disc at its upper right).
#include <cstdint>
#include <vector>

namespace hv::app::tools {

// side x side pixels of RGBA, rows top to bottom, on a transparent ground (4x4 samples a pixel).
std::vector<std::uint8_t> draw_mark(int side);
// A PNG file of RGBA pixels (8 bits a channel, no interlace).
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int width, int height);

}  // namespace hv::app::tools
