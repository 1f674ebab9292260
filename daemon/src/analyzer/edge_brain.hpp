#pragma once
// The on-device model behind the judge's edge mode. This build carries no on-device runtime, so
// `load` always fails; the judge needs of a brain only `generate`, which it runs on a blocking
// worker (tests put a scripted brain in its place).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hv::analyzer {

class EdgeBrain {
public:
    virtual ~EdgeBrain() = default;

    // The model's output text for a system text and a user text, or an error text. Blocking.
    virtual std::expected<std::string, std::string> generate(std::string_view system, std::string_view user) = 0;

    // "model file not found: <path>" when the file's metadata cannot be read, else the runtime's
    // absence ("edge LiteRT-LM backend not compiled into this binary (…)").
    static std::expected<std::shared_ptr<EdgeBrain>, std::string> load(const std::filesystem::path& path);
};

}  // namespace hv::analyzer
