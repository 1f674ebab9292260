#include "pipeline/config_reload.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "common/log.hpp"
#include "fscache/fscache.hpp"
#include "pipeline/tasks.hpp"

namespace hv::pipeline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReloadConfigLoaded = "Config loaded";

struct ReloadTargets {
    std::shared_ptr<siem::SiemForwarder> siem;
    std::shared_ptr<secrets::DlpEngine> dlp;
    std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot;
    std::optional<async::Executor> blocking;
};

// Runs reloads until no request is left over.
async::Task<void> run_reloads(std::shared_ptr<ReloadGate> gate, ReloadTargets targets) {
    do {
        log::info(kSighupReceived);
        const std::filesystem::path path = config::config_path();
        auto work = [path, targets] { return reload_from(path, *targets.siem, *targets.dlp, *targets.slot); };
        if (targets.blocking)
            (void)co_await async::run_blocking(*targets.blocking, std::move(work));
        else
            (void)work();
    } while (gate->finish());
}

}  // namespace

Result<config::DaemonConfig> read_reload_config(const std::filesystem::path& path) {
    bool refused = false;
    auto text = config::read_config_file(path, &refused);
    if (!text && !refused && text.error().os_code() == ENOENT) {
        // No file: the defaults, as at start-up. A file that appeared meanwhile is read there.
        config::LoadReport rep = config::DaemonConfig::load_from(path);
        if (rep.status == config::LoadStatus::Faulty) return fail(rep.error);
        return std::move(rep.config);
    }
    if (!text) return fail(std::move(text.error()));
    auto cfg = config::DaemonConfig::parse(*text);
    if (!cfg) return fail(std::move(cfg.error()));
    log::info(kReloadConfigLoaded, {{"path", path}});
    return std::move(*cfg);
}

bool reload_from(const std::filesystem::path& path, siem::SiemForwarder& siem, secrets::DlpEngine& dlp,
                 const ebpf_loader::EbpfCommandSlot& slot) {
    auto cfg = read_reload_config(path);
    if (!cfg) {
        log::warn(kConfigReloadFailed, {{"path", path}, {"err", cfg.error()}});
        return false;
    }
    reload_config(*cfg, siem, dlp, slot);
    return true;
}

bool ReloadGate::request() {
    std::lock_guard lk(mu_);
    if (running_) {
        again_ = true;
        return false;
    }
    running_ = true;
    return true;
}

bool ReloadGate::finish() {
    std::lock_guard lk(mu_);
    if (again_) {
        again_ = false;
        return true;
    }
    running_ = false;
    return false;
}

async::Task<void> sighup_reload_task(std::shared_ptr<siem::SiemForwarder> siem, std::shared_ptr<secrets::DlpEngine> dlp,
                                     std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                     std::optional<async::Executor> blocking) {
    const auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGHUP, ec);
    if (ec) co_return;
    auto gate = std::make_shared<ReloadGate>();
    ReloadTargets targets{std::move(siem), std::move(dlp), std::move(slot), std::move(blocking)};
    // The reloads run in a task of their own, so that this loop is always waiting and signals
    // that come during a reload are merged by the gate, not queued one by one.
    for (;;) {
        auto [wait_ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return;
        if (gate->request()) async::spawn(ex, run_reloads(gate, targets), "config_reload");
    }
}

}  // namespace hv::pipeline
