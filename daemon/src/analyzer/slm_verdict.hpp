#pragma once
// The judge's verdict and the kernel rules an on-device verdict carries. Plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv::analyzer {

enum class SlmAction : uint8_t { Allow, Alert, Block };

// "Allow", "Alert", "Block": the form in log fields.
std::string_view debug_name(SlmAction action);
// "allow", "alert", "block": the JSON and dataset form.
std::string_view json_name(SlmAction action);

// A kernel rule compiled from an on-device verdict.
struct L0Rule {
    struct BlockFile {
        std::string path;
        bool operator==(const BlockFile&) const = default;
    };
    struct BlockIp {
        std::string ip;
        bool operator==(const BlockIp&) const = default;
    };
    struct ContainPid {
        uint32_t pid = 0;
        bool operator==(const ContainPid&) const = default;
    };
    std::variant<BlockFile, BlockIp, ContainPid> value;

    bool operator==(const L0Rule&) const = default;
    // The diagnostic form: `BlockFile("/x")`, `BlockIp("10.0.0.5")`, `ContainPid(42)`.
    std::string describe() const;
    // {"rule":"block_file","path":…}, {"rule":"block_ip","ip":…}, {"rule":"contain_pid","pid":…}
    nlohmann::ordered_json to_json() const;
};

struct SlmVerdict {
    uint32_t risk_score = 0;
    std::string explanation;
    SlmAction action = SlmAction::Allow;
    std::string model;
    uint64_t latency_ms = 0;
    std::vector<std::string> compiled_rules;
    std::vector<L0Rule> l0_rules;

    bool operator==(const SlmVerdict&) const = default;
    // The seven members in this order; `action` in lower case.
    nlohmann::ordered_json to_json() const;
};

}  // namespace hv::analyzer
