#include "ebpf_loader/attach_report.hpp"

#include <mutex>

namespace hv::ebpf_loader {

namespace {
std::mutex g_mu;
AttachReport& stored() {
    static AttachReport report;
    return report;
}
}  // namespace

std::string_view describe(AttachStage stage) {
    switch (stage) {
        case AttachStage::Missing: return "missing";
        case AttachStage::TypeMismatch: return "type";
        case AttachStage::Load: return "load";
        case AttachStage::Attach: return "attach";
    }
    return "load";
}

AttachReport attach_report() {
    std::lock_guard lock(g_mu);
    return stored();
}

void set_attach_report(AttachReport report) {
    std::lock_guard lock(g_mu);
    stored() = std::move(report);
}

}  // namespace hv::ebpf_loader
