#include "ebpf_loader/send_inspector.hpp"

#include "config/config.hpp"
#include "secrets/dlp.hpp"

namespace hv::ebpf_loader {

namespace {

class DlpSendInspector : public SendInspector {
public:
    explicit DlpSendInspector(std::shared_ptr<secrets::DlpEngine> dlp) : dlp_(std::move(dlp)) {}
    SendFindings redact(std::string_view payload) const override {
        auto r = dlp_->redact(payload);
        return SendFindings{std::move(r.details), r.count};
    }
    config::PiiAction pii_action() const override { return dlp_->pii_action(); }

private:
    std::shared_ptr<secrets::DlpEngine> dlp_;
};

}  // namespace

std::shared_ptr<SendInspector> dlp_send_inspector(std::shared_ptr<secrets::DlpEngine> dlp) {
    if (!dlp) return nullptr;
    return std::make_shared<DlpSendInspector>(std::move(dlp));
}

}  // namespace hv::ebpf_loader
