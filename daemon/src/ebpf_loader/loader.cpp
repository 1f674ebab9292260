#include "ebpf_loader/loader.hpp"

namespace hv::ebpf_loader {

async::Task<Result<CommandSender>> start(async::Sender<DriverMessage> events, std::shared_ptr<secrets::DlpEngine> dlp,
                                         std::optional<uint16_t> proxy_port) {
    // Waiting for the eBPF loader component: until it is built in, the kernel programs are
    // never loaded and the daemon runs without kernel telemetry.
    co_return fail("the eBPF loader is not part of this build yet");
}

}  // namespace hv::ebpf_loader
