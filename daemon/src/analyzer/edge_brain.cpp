#include "analyzer/edge_brain.hpp"

#include <system_error>

namespace hv::analyzer {

std::expected<std::shared_ptr<EdgeBrain>, std::string> EdgeBrain::load(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec)) return std::unexpected("model file not found: " + path.string());
    return std::unexpected(std::string(
        "edge LiteRT-LM backend not compiled into this binary (rebuild the daemon with --features edge-llm)"));
}

}  // namespace hv::analyzer
