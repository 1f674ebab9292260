#pragma once
// The SIEM forwarder's configuration: the receivers every event is sent to, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hv::config {

struct SiemTarget {
    struct Splunk {
        std::string url;
        std::string token;
        std::optional<std::string> index;
        bool operator==(const Splunk&) const = default;
    };
    struct Elasticsearch {
        std::string url;
        std::string index;
        std::optional<std::string> api_key;
        bool operator==(const Elasticsearch&) const = default;
    };
    struct Syslog {
        std::string host;
        uint16_t port = 0;
        uint8_t facility = 16;  // local0
        bool operator==(const Syslog&) const = default;
    };
    struct Sentinel {
        std::string workspace_id;
        std::string shared_key;
        std::string log_type = "HalvorinEvents";
        bool operator==(const Sentinel&) const = default;
    };

    std::variant<Splunk, Elasticsearch, Syslog, Sentinel> value;
    bool operator==(const SiemTarget&) const = default;
};

struct SiemConfig {
    std::vector<SiemTarget> targets;
    bool enabled = false;  // true exactly when `targets` is not empty
    bool operator==(const SiemConfig&) const = default;
};

}  // namespace hv::config
