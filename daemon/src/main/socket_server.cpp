#include "main/socket_server.hpp"

#include "analyzer/intent_diff.hpp"
#include "analyzer/timeline.hpp"
#include "ipc/server.hpp"
#include "main/fatal.hpp"
#include "policy/acl.hpp"
#include "policy/network.hpp"
#include "policy/update.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"
#include "secrets/dlp.hpp"

namespace hv::daemon {

namespace {

class NetworkSettingsOf : public ipc::NetworkSettings {
public:
    explicit NetworkSettingsOf(std::shared_ptr<policy::NetworkPolicy> p) : p_(std::move(p)) {}
    NetworkMode network_mode() const override { return p_->mode(); }
    void set_network_mode(NetworkMode mode) override { p_->set_mode(mode); }
    void set_enforce_mode(EnforceMode mode) override { p_->set_enforce_mode(mode); }

private:
    std::shared_ptr<policy::NetworkPolicy> p_;
};

class PolicyOf : public ipc::PolicyUpdater {
public:
    explicit PolicyOf(std::shared_ptr<policy::AclEngine> acl) : acl_(std::move(acl)) {}
    std::optional<std::string> update_policy(std::string_view action, const json::Value& value) override {
        auto outcome = policy::apply_policy_update(*acl_, action, value);
        if (!outcome.known) return std::move(outcome.message);
        return std::nullopt;
    }

private:
    std::shared_ptr<policy::AclEngine> acl_;
};

class TimelineOf : public ipc::EventTimeline {
public:
    TimelineOf(std::shared_ptr<analyzer::Timeline> t, async::Executor blocking)
        : t_(std::move(t)), blocking_(std::move(blocking)) {}
    async::Task<Result<std::vector<SecurityEvent>>> all_recent(std::uint64_t window_secs, std::size_t max) override {
        // Named before the co_await: see async::run_blocking.
        auto work = [t = t_, window_secs, max]() -> Result<std::vector<SecurityEvent>> {
            return t->all_recent(window_secs, max);
        };
        co_return co_await async::run_blocking(blocking_, std::move(work));
    }

private:
    std::shared_ptr<analyzer::Timeline> t_;
    async::Executor blocking_;
};

class KeyRoutesOf : public ipc::KeyRoutes {
public:
    explicit KeyRoutesOf(std::shared_ptr<secrets::DlpEngine> d) : d_(std::move(d)) {}
    void add_route(std::string name, std::string key_value, std::string destination) override {
        d_->add_route(std::move(name), std::move(key_value), std::move(destination));
    }
    bool remove_route(const std::string& name) override { return d_->remove_route(name); }

private:
    std::shared_ptr<secrets::DlpEngine> d_;
};

class IntentsOf : public ipc::IntentRecorder {
public:
    explicit IntentsOf(std::shared_ptr<analyzer::IntentDiffEngine> e) : e_(std::move(e)) {}
    void record_intent(ipc::IntentRecord r) override {
        e_->record_intent(analyzer::IntentRecord{std::move(r.session_id), std::move(r.tool_name), std::move(r.intent),
                                                 std::move(r.risk_level), std::move(r.timestamp), r.allowed});
    }

private:
    std::shared_ptr<analyzer::IntentDiffEngine> e_;
};

// Both scans run their walks and reads on the blocking pool; replies are generic values, so the
// injection confidences are widened.
class SkillScannerOf : public ipc::SkillScanner {
public:
    explicit SkillScannerOf(async::Executor blocking) : blocking_(std::move(blocking)) {}
    async::Task<json::Value> scan_all() override {
        auto result = co_await scanner::skill_surface::scan_all(blocking_);
        co_return json::to_value(result);
    }
    async::Task<json::Value> scan_path(std::string path) override {
        // Named before the co_await: see async::run_blocking.
        auto work = [p = std::filesystem::path(std::move(path))] {
            return json::to_value(scanner::supply_chain::scan_directory(p));
        };
        co_return co_await async::run_blocking(blocking_, std::move(work));
    }

private:
    async::Executor blocking_;
};

}  // namespace

Result<SocketServer> bind_socket_server(const async::Executor& ex, const async::Executor& blocking,
                                        const std::filesystem::path& path,
                                        std::shared_ptr<policy::NetworkPolicy> network_policy,
                                        std::shared_ptr<policy::AclEngine> acl,
                                        std::shared_ptr<secrets::DlpEngine> dlp) {
    SocketServer out;
    out.intent_diff = std::make_shared<analyzer::IntentDiffEngine>();

    // The server opens the timeline once, during bind; the openers keep no reference to this
    // frame. The one Timeline is owned by its shared_ptr, which start-up then hands to the API,
    // the tasks and (wrapped) the socket server.
    struct Opened {
        std::shared_ptr<analyzer::Timeline> timeline;
        bool temp_failed = false;
        bool temporary = false;
    };
    auto opened = std::make_shared<Opened>();
    ipc::Engines engines;
    engines.network_policy = std::make_shared<NetworkSettingsOf>(std::move(network_policy));
    if (acl) engines.policy = std::make_shared<PolicyOf>(std::move(acl));
    engines.intent_diff = std::make_shared<IntentsOf>(out.intent_diff);
    engines.skill_scanner = std::make_shared<SkillScannerOf>(blocking);
    engines.timeline.open = [opened, blocking](const std::filesystem::path& dir)
        -> Result<std::shared_ptr<ipc::EventTimeline>> {
        auto t = analyzer::Timeline::open(dir);
        if (!t) return fail(std::move(t.error()));
        opened->timeline = std::make_shared<analyzer::Timeline>(std::move(*t));
        return std::make_shared<TimelineOf>(opened->timeline, blocking);
    };
    engines.timeline.open_temp = [opened, blocking]() -> Result<std::shared_ptr<ipc::EventTimeline>> {
        auto t = analyzer::Timeline::open_temp();
        if (!t) {
            opened->temp_failed = true;
            return fail(std::move(t.error()));
        }
        opened->timeline = std::make_shared<analyzer::Timeline>(std::move(*t));
        opened->temporary = true;
        return std::make_shared<TimelineOf>(opened->timeline, blocking);
    };
    if (dlp) engines.key_routes = std::make_shared<KeyRoutesOf>(std::move(dlp));

    auto server = ipc::IpcServer::bind(ex, path, std::move(engines));
    if (!server) {
        if (opened->temp_failed) throw FatalError(server.error().to_string());  // "timeline init failed: ..."
        return fail(std::move(server.error()));
    }
    out.ipc = std::move(*server);
    out.timeline = std::move(opened->timeline);
    out.timeline_temporary = opened->temporary;
    return out;
}

}  // namespace hv::daemon
