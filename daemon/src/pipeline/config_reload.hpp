#pragma once
// The configuration reload that each SIGHUP asks for: the file read again and its SIEM targets,
// DLP key routes and PII settings, and the kernel programs' DLP and enforce switches applied to
// the running engines. A file that exists but cannot be read or is not a valid configuration
// changes nothing; a file that is gone gives the defaults, which are applied like any content.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"

namespace hv::secrets {
class DlpEngine;
}
namespace hv::siem {
class SiemForwarder;
}
namespace hv::ebpf_loader {
class EbpfCommandSlot;
}

namespace hv::pipeline {

inline constexpr std::string_view kConfigReloadFailed = "Config reload failed — keeping the running settings";
// A configuration file larger than this is refused by a reload.
inline constexpr std::size_t kMaxReloadConfigBytes = config::kMaxConfigBytes;

// The configuration a reload applies: the file's own (INFO "Config loaded"), or the defaults
// when there is no file (the loader's own "not found" line). An error, with nothing logged, when
// the file exists but is not a readable regular file of UTF-8 text, is too large, or does not
// parse. Blocking.
Result<config::DaemonConfig> read_reload_config(const std::filesystem::path& path);

// One whole reload from `path`: the configuration read as above and applied with reload_config,
// or WARN "Config reload failed — keeping the running settings" (`path`, `err`) and nothing
// changed. True when it was applied. Blocking (a short wait for the command slot's read lock).
bool reload_from(const std::filesystem::path& path, siem::SiemForwarder& siem, secrets::DlpEngine& dlp,
                 const ebpf_loader::EbpfCommandSlot& slot);

// Merges reload requests: while a reload runs, any number of further requests make exactly one
// more. Any thread.
class ReloadGate {
public:
    // True when the caller is to run a reload now; false when one is running (it will run again).
    bool request();
    // Called when a reload ended: true when the caller is to run one more.
    bool finish();

private:
    std::mutex mu_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace hv::pipeline
