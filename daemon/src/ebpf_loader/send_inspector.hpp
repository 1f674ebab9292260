#pragma once
// What the poll task asks about the payload of an outbound send: which kinds of personal data it
// holds, and what to do about them. The DLP engine answers in the daemon; tests pass a stub.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hv::config {
enum class PiiAction : uint8_t;
}
namespace hv::secrets {
class DlpEngine;
}

namespace hv::ebpf_loader {

struct SendFindings {
    std::vector<std::string> details;  // one "kind:count" text per kind found ("ssn:2")
    std::uint64_t count = 0;           // all matches; 0 when the payload holds no personal data
};

class SendInspector {
public:
    virtual ~SendInspector() = default;
    // Synchronous and never fails; called on the poll task for every inspected send.
    virtual SendFindings redact(std::string_view payload) const = 0;
    // Read at every send that holds personal data, so a reload takes effect at the next one.
    virtual config::PiiAction pii_action() const = 0;
};

// The DLP engine as the poll task's inspector (none for none). The engine is shared, untouched.
std::shared_ptr<SendInspector> dlp_send_inspector(std::shared_ptr<secrets::DlpEngine> dlp);

}  // namespace hv::ebpf_loader
