#include "main/startup.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/slm.hpp"
#include "analyzer/timeline.hpp"
#include "api/auth.hpp"
#include "api/routes/jit.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "common/whole_file.hpp"
#include "config/vendor.hpp"
#include "containment/containment.hpp"
#include "crash_report/crash_report.hpp"
#include "ebpf_loader/attach_report.hpp"
#include "ebpf_loader/queue_drops.hpp"
#include "gateway/auto_config.hpp"
#include "gateway/gateway.hpp"
#include "health/health.hpp"
#include "identity/ca.hpp"
#include "identity/jwt.hpp"
#include "identity/rules.hpp"
#include "ipc/server.hpp"
#include "main/fatal.hpp"
#include "main/kernel_command_sender.hpp"
#include "main/socket_path.hpp"
#include "pipeline/housekeeping.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline/test_feed.hpp"
#include "session/pid_starts.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "proxy/forward_proxy.hpp"
#include "proxy/pattern_reload.hpp"
#include "proxy/proxy.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/scanner.hpp"
#include "secrets/dlp.hpp"
#include "secrets/rotation.hpp"
#include "session/store.hpp"
#include "siem/siem.hpp"
#include "skill_correlation/skill_correlation.hpp"
#include "ssl_sniff/capture.hpp"
#include "store/store.hpp"
#include "updater/updater.hpp"

namespace hv::daemon {

namespace asio = boost::asio;

Services::Services() = default;
Services::~Services() = default;

bool acl_enforce(std::string_view mode) { return utf8::equals_ascii_lower(mode, "enforce"); }

bool placeholder_key(std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; }

std::filesystem::path session_store_dir() { return session::SessionStore::default_dir(); }

std::filesystem::path audit_log_dir() {
    if (paths::running_as_root()) return paths::sys("/var/lib/halvorin/audit");
    return paths::temp_dir() / "halvorin-audit";
}

namespace {

// The error that ends a start on the state of a running daemon, logged.
Error another_daemon(const std::filesystem::path& dir, const Error& err) {
    log::error(kAnotherDaemon, {{"path", dir}, {"err", err}});
    return Error(std::string(kAnotherDaemon)).context("store at " + dir.string());
}

// The persistent audit log, or a temporary one; stops the process when neither opens, and fails
// when another daemon holds the persistent one.
Result<std::shared_ptr<audit::AuditLog>> open_audit_log(bool& temporary) {
    auto dir = audit_log_dir();
    Result<std::shared_ptr<audit::AuditLog>> opened = fail("not opened");
    // A directory in the shared temporary directory must be this user's own and private.
    if (auto ok = paths::running_as_root() ? Result<std::filesystem::path>(dir) : paths::ensure_private_dir(dir); !ok)
        opened = fail(ok.error());
    else
        opened = audit::AuditLog::open(dir);
    if (opened) {
        log::info(kAuditOpened, {{"path", dir}});
        // What earlier starts wrote to temporary logs joins the persistent one.
        (*opened)->recover_temp_logs();
        return std::move(*opened);
    }
    if (store::already_open(opened.error())) return fail(another_daemon(dir, opened.error()));
    log::warn(kAuditFallback, {{"err", opened.error()}});
    auto temp = audit::AuditLog::open_temp();
    if (!temp) fatal("temp audit log", temp.error());
    (*temp)->mark_fallback(opened.error());
    log::error(kAuditOnTemporary, {{"path", (*temp)->path()}, {"err", opened.error()}});
    temporary = true;
    return std::move(*temp);
}

// The first store a start opens, before anything is bound: a start on the state of a running
// daemon ends here.
Result<std::shared_ptr<session::SessionStore>> open_session_store(bool& temporary) {
    auto opened = session::SessionStore::open(session_store_dir());
    if (opened) return std::move(*opened);
    if (store::already_open(opened.error())) return fail(another_daemon(session_store_dir(), opened.error()));
    log::warn(kSessionStoreFallback, {{"err", opened.error()}});
    auto temp = session::SessionStore::open_temp();
    if (!temp) fatal("temp session store", temp.error());
    temporary = true;
    return std::move(*temp);
}

// Temporary files that a killed rewrite of one of the daemon's own files left (a copy of the
// configuration among them) go. Run once this start holds the state, never beside a running daemon.
void remove_rewrite_leftovers_of_daemon_files() {
    std::vector<std::filesystem::path> files = {
        config::config_path(),          identity::quick_rules_path(),      identity::file_access_rules_path(),
        api::token_store_path(),         api::readonly_token_store_path(), identity::ca_dir() / identity::kCaCertFile,
        identity::ca_dir() / identity::kCaKeyFile, paths::sys(gateway::auto_config::kGatewayEnvFile),
    };
    for (std::string_view name : {"api-token", "api-token-readonly"})
        for (auto& p : api::raw_token_client_paths_named(name)) files.push_back(std::move(p));
    std::size_t removed = 0;
    for (const auto& f : files) removed += remove_rewrite_leftovers(f);
    if (removed > 0) log::info(kRewriteLeftoversRemoved, {{"files", removed}});
}

void install_tls_provider() {
    // The default provider serves every TLS client and server of the process; one that is
    // already loaded is fine.
    OPENSSL_init_ssl(0, nullptr);
    // Its handle is given back at exit, before OpenSSL's own clean-up (registered earlier, so run
    // later); dropped, the reference it holds would outlive the library.
    static OSSL_PROVIDER* provider = nullptr;
    if (provider) return;
    provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    if (provider) std::atexit([] { OSSL_PROVIDER_unload(provider); });
}

}  // namespace

async::Task<Result<std::unique_ptr<Services>>> start_services(async::Runtime& rt, const config::DaemonConfig& cfg,
                                                              std::filesystem::path socket_path) {
    const auto ex = rt.executor();
    // The kernel events' path: the kernel feed's intake, the queue and the loop run here, apart
    // from the HTTP API and the other tasks on `ex`; what the loop starts runs on `ex`. The local
    // socket (its clients and the broadcast to subscribers) has a thread of its own, so that it
    // answers and streams while the loop works through a backlog.
    const auto kernel_ex = rt.latency_executor();
    auto s = std::make_unique<Services>();

    // 6, 7
    s->socket_path = std::move(socket_path);
    s->api_addr = cfg.http_api.bind;

    // 8. Crash reporter
    crash_report::CrashReporter::Options crash_options;
    crash_options.blocking = rt.blocking_executor();
    s->crash_reporter = crash_report::CrashReporter::with_endpoint(cfg.crash_report.enabled, cfg.crash_report.endpoint,
                                                                   std::move(crash_options));
    // Installed also when the configuration leaves reporting off (silently then): the opt-in
    // route switches capture for this run.
    crash_report::CrashReporter::install_panic_hook(s->crash_reporter);
    if (cfg.crash_report.enabled) {
        async::spawn(ex, crash_report::crash_flush_task(s->crash_reporter), "crash_flush_task");
        log::info(kCrashReportingEnabled);
    }

    // 9 to 11
    s->acl = std::make_shared<policy::AclEngine>(acl_enforce(cfg.daemon.mode));
    s->network_policy = std::make_shared<policy::NetworkPolicy>();
    // The provider addresses resolve on the blocking pool at the first address test; until then
    // an address is not taken for a language-model API.
    policy::llm_addresses().configure(
        [pool = rt.blocking_executor()](std::function<void()> job) {
            asio::post(pool, guarded_job("address lookup", std::move(job)));
        },
        &policy::resolve_with_system);
    s->dlp = std::make_shared<secrets::DlpEngine>();

    // 12. DLP key routes and personal-data settings
    if (cfg.dlp.enabled) {
        s->dlp->load_from_config(config::dlp_route_configs(cfg.dlp.key_routes));
        s->dlp->load_pii_config(cfg.dlp.pii);
        log::info(kDlpRoutingEnabled, {{"routes", cfg.dlp.key_routes.size()}, {"enforce", cfg.dlp.enforce}});
    }

    // 13 to 21
    s->health = std::make_shared<health::HealthState>();
    auto sessions = open_session_store(s->health->sessions_temporary);
    if (!sessions) co_return fail(std::move(sessions.error()));
    s->sessions = std::move(*sessions);
    remove_rewrite_leftovers_of_daemon_files();
    s->jwt = std::make_shared<identity::JwtIssuer>();
    s->intent_policy = std::make_shared<policy::IntentAwarePolicy>();
    s->rotation = std::make_shared<secrets::RotationStore>();
    s->registry = std::make_shared<scanner::VerifiedRegistry>();
    s->baselines = std::make_shared<analyzer::BaselineEngine>();
    s->observer = std::make_shared<analyzer::ObserverEngine>();
    s->correlation = std::make_shared<analyzer::CorrelationEngine>();
    s->skill_correlation = std::make_shared<skill_correlation::SkillCorrelationEngine>();
    s->containment = std::make_shared<containment::ContainmentEngine>(rt.blocking_executor());
    s->proxy_stats = std::make_shared<proxy::ProxyStats>();

    // 22. Audit log
    auto audit_log = open_audit_log(s->health->audit_temporary);
    if (!audit_log) co_return fail(std::move(audit_log.error()));
    s->audit = std::move(*audit_log);

    // 23. SIEM forwarder
    auto siem_config = cfg.to_siem_config();
    if (siem_config.enabled) log::info(kSiemEnabled, {{"targets", siem_config.targets.size()}});
    s->siem = siem::SiemForwarder::create(ex, std::move(siem_config));

    // 24. Socket server (with the event timeline and the intent-diff engine)
    auto bound = bind_socket_server(rt.socket_executor(), rt.blocking_executor(), s->socket_path, s->network_policy,
                                    s->acl, s->dlp);
    if (!bound) co_return fail(std::move(bound.error()));
    s->socket = std::move(*bound);
    const auto& ipc = s->socket.ipc;
    const auto& timeline = s->socket.timeline;
    // What the analyzers keep of a session goes when it ends, however it ends.
    s->sessions->on_session_end([correlation = std::weak_ptr(s->correlation), observer = std::weak_ptr(s->observer),
                                 intent = std::weak_ptr(s->socket.intent_diff),
                                 baselines = std::weak_ptr(s->baselines), timeline_held = std::weak_ptr(timeline),
                                 network = std::weak_ptr(s->network_policy)](const std::string& id,
                                                                             const std::vector<uint32_t>& pids) {
        if (auto c = correlation.lock()) c->release_session(id);
        if (auto o = observer.lock()) o->remove_policy(id);
        if (auto i = intent.lock()) i->release_session(id);
        if (auto b = baselines.lock()) b->release_session(id);
        session::forget_pid_starts(id);
        if (auto t = timeline_held.lock()) t->release_pids(pids);
        if (auto n = network.lock()) n->forget_pids(pids);
    });

    // 25
    std::optional<config::ModelArmorConfig> prompt_scan;
    if (cfg.model_armor.enabled) prompt_scan = cfg.model_armor;
    async::spawn(ex, pipeline::skill_install_watcher_task(ipc, s->siem, s->registry, prompt_scan, rt.blocking_executor()),
                 "skill_install_watcher_task");

    // 26 to 28
    s->fixed_lists = build_fixed_lists();
    analyzer::SlmAnalyzer::Options slm_options;
    slm_options.blocking = rt.blocking_executor();
    s->slm = std::make_shared<analyzer::SlmAnalyzer>(cfg.slm, std::move(slm_options));
    async::spawn(ex, pipeline::slm_startup_task(s->slm), "slm_startup_task");

    // 29, 30
    auto [kernel_tx, kernel_rx] =
        async::make_queue<ebpf_loader::DriverMessage>(kernel_ex, ebpf_loader::kKernelEventQueueCapacity);
    s->kernel_event_queue = std::move(kernel_tx);
    s->ebpf_command_slot = std::make_shared<ebpf_loader::EbpfCommandSlot>();
    s->ebpf_active = std::make_shared<std::atomic<bool>>(false);
    s->events_total = std::make_shared<std::atomic<uint64_t>>(0);
    s->threats_blocked = std::make_shared<std::atomic<uint64_t>>(0);

    // 31. eBPF start
    const bool dlp_on = cfg.dlp.enabled;
    async::spawn(ex,
                 pipeline::ebpf_start_task(s->kernel_event_queue, s->ebpf_active, s->slm, s->ebpf_command_slot, dlp_on,
                                           dlp_on && cfg.dlp.enforce, dlp_on ? s->dlp : nullptr),
                 "ebpf_start_task");

    // 32. Kernel-event loop: the only receiver of kernel_event_queue
    pipeline::KernelEventLoopInputs loop;
    loop.acl = s->acl;
    loop.timeline = timeline;
    loop.ipc = ipc;
    loop.intent_diff = s->socket.intent_diff;
    loop.siem = s->siem;
    loop.sessions = s->sessions;
    loop.audit = s->audit;
    loop.sensitive_paths = s->fixed_lists.sensitive_paths;
    loop.priv_esc_commands = s->fixed_lists.priv_esc_commands;
    loop.shell_escape_patterns = s->fixed_lists.shell_escape_patterns;
    loop.network_policy = s->network_policy;
    loop.baselines = s->baselines;
    loop.observer = s->observer;
    loop.correlation = s->correlation;
    loop.containment = s->containment;
    loop.dlp = s->dlp;
    loop.ebpf_command_slot = s->ebpf_command_slot;
    loop.slm = s->slm;
    loop.containment_enabled = cfg.containment.enabled;
    loop.events = std::move(kernel_rx);
    loop.dlp_enabled = dlp_on;
    loop.events_total = s->events_total;
    loop.threats_blocked = s->threats_blocked;
    loop.tasks = ex;
    async::spawn(kernel_ex, pipeline::kernel_event_loop(std::move(loop)), "kernel_event_loop");

    // 33, 34
    if (cfg.updater.enabled) {
        updater::UpdateChecker::Options uopts;
        uopts.blocking = rt.blocking_executor();
        s->update_checker = updater::UpdateChecker::new_with_key(cfg.updater.manifest_url, cfg.updater.check_interval_secs,
                                                                 cfg.updater.public_key_hex, std::move(uopts));
        s->update_status = s->update_checker->status();
    }
    if (cfg.cloud_sync.enabled && cfg.console.url && cfg.console.registration_token) {
        cloud_sync::CloudSync::Options sopts;
        sopts.blocking = rt.blocking_executor();
        s->cloud_sync = cloud_sync::CloudSync::create(timeline, *cfg.console.url, *cfg.console.registration_token,
                                                      cfg.cloud_sync.sync_interval_secs, std::move(sopts));
        s->cloud_sync_status = s->cloud_sync->status();
    }

    // 35 to 38
    s->patterns = std::make_shared<proxy::PatternStore>();
    async::spawn(ex, pipeline::session_reaper_task(s->sessions, s->containment), "session_reaper_task");
    async::spawn(ex, pipeline::slm_graph_task(s->sessions, timeline, s->slm), "slm_graph_task");
    if (dlp_on) async::spawn(ex, pipeline::exfil_indicator_task(s->dlp, s->sessions, ipc, s->siem), "exfil_indicator_task");

    // 39, 40. The prompt-scan token slot; it never receives an API token.
    s->model_armor_token = std::make_shared<scanner::TokenSlot>();
    scanner::init_skill_scan_ma(prompt_scan, s->model_armor_token);

    // 41
    s->callbacks = make_kernel_rule_callbacks(s->ebpf_command_slot);

    // 42. HTTP API
    s->health->timeline_temporary = s->socket.timeline_temporary;
    s->health->listen_addr = config::vendor::gateway_addr();
    if (cfg.gateway.enabled) {
        s->gateway_listening = std::make_shared<std::atomic<bool>>(false);
        s->health->listener = health::Listener::Gateway;
        s->health->listening = [flag = s->gateway_listening] { return flag->load(); };
    } else {
        s->health->listener = health::Listener::ForwardProxy;
        s->health->listening = [stats = s->proxy_stats] { return stats->enabled.load(); };
    }
    s->health->lsm = [] {
        const auto report = ebpf_loader::attach_report();
        return health::LsmCoverage{ebpf_loader::lsm_attached_count(report), ebpf_loader::lsm_program_count()};
    };
    s->health->tls_probes = [] { return ssl_sniff::ssl_probe_count(); };
    s->health->tls_records_lost = [] { return ssl_sniff::ssl_records_lost(); };
    s->health->kernel_events_dropped = [] { return ebpf_loader::kernel_queue_drops().recent(); };
    auto st = std::make_shared<api::ApiState>();
    st->timeline = timeline;
    st->acl = s->acl;
    st->intent_diff = s->socket.intent_diff;
    st->sessions = s->sessions;
    st->audit = s->audit;
    st->network_policy = s->network_policy;
    st->jwt = s->jwt;
    st->intent_policy = s->intent_policy;
    st->rotation = s->rotation;
    st->registry = s->registry;
    if (cfg.model_armor.mode == config::ModelArmorMode::Pro) st->model_armor_token = s->model_armor_token;
    st->baselines = s->baselines;
    st->observer = s->observer;
    st->correlation = s->correlation;
    st->containment = s->containment;
    st->proxy_stats = s->proxy_stats;
    st->dlp = s->dlp;
    st->patterns = s->patterns;
    st->update_status = s->update_status;
    if (s->update_checker) st->update_trigger = s->update_checker->trigger();
    st->crash_reporter = s->crash_reporter;
    st->cloud_sync_status = s->cloud_sync_status;
    st->skill_correlation = s->skill_correlation;
    st->health = s->health;
    st->events_total = s->events_total;
    st->threats_blocked = s->threats_blocked;
    st->ebpf_active = s->ebpf_active;
    st->subscriber_count = [ipc] { return ipc->subscriber_count(); };
    st->on_file_block = s->callbacks.on_file_block;
    st->on_allowed_dir = s->callbacks.on_allowed_dir;
    st->on_dir_block = s->callbacks.on_dir_block;
    st->kernel_rules = make_kernel_rule_sender(s->ebpf_command_slot);
    s->api_state = st;
    // Before serving: a grant that expired while the daemon was down is revoked now, the others
    // expire on their timers.
    api::routes::restore_grant_timers(*st, ex, *rt.blocking_pool());
    api::ServeOptions api_options;
    api_options.blocking = rt.blocking_pool();
    async::spawn(ex, api::api_server_task(st, s->api_addr, api_options), "api_server_task");

    // 43, 44
    auto [proxy_tx, proxy_rx] = async::make_queue<SecurityEvent>(ex, kProxyEventQueueCapacity);
    s->proxy_event_queue = std::move(proxy_tx);
    if (auto root = paths::test_root()) {
        if (auto fed = pipeline::start_test_feeds(kernel_ex, *root, s->kernel_event_queue, s->proxy_event_queue); !fed)
            log::warn(kTestFeedsFailed, {{"err", fed.error()}});
    }
    if (cfg.model_armor.enabled)
        s->model_armor = scanner::ModelArmorClient::with_auth_token(cfg.model_armor, s->model_armor_token);
    async::spawn(ex,
                 pipeline::ssl_sniff_start_task(s->model_armor, s->proxy_event_queue, s->sessions, s->dlp, s->observer,
                                                rt.blocking_executor()),
                 "ssl_sniff_start_task");

    // 45. Interception on 127.0.0.1:7710
    if (cfg.gateway.enabled) {
        gateway::spawn(ex, s->proxy_event_queue, s->gateway_listening);
    } else {
        s->ca = identity::SpiffeCa::open_for_proxy();  // logs why when there is none
        if (s->ca)
            forward_proxy::spawn(ex, s->ca, s->proxy_event_queue, s->proxy_stats, [sessions = s->sessions](std::uint32_t pid) {
                return sessions && sessions->live_session_of_pid(pid).has_value();
            });
    }

    // 46 to 48
    async::spawn(ex, pipeline::proc_scan_task(s->ebpf_command_slot, s->sessions, s->observer, s->containment),
                 "proc_scan_task");
    async::spawn(ex, pipeline::recontain_task(s->sessions, s->containment, cfg.containment.enabled), "recontain_task");
    async::spawn(ex,
                 pipeline::proxy_event_pipeline(std::move(proxy_rx), timeline, s->events_total, s->threats_blocked,
                                                s->siem, ipc),
                 "proxy_event_pipeline");

    // 49. Pattern feed
    if (cfg.pattern_reload.enabled) {
        if (cfg.pattern_reload.public_key_hex && placeholder_key(*cfg.pattern_reload.public_key_hex))
            log::warn(kPatternPlaceholderKey);
        auto reloader = std::make_shared<proxy::PatternReloader>(
            s->patterns, cfg.pattern_reload.url, cfg.pattern_reload.public_key_hex, cfg.pattern_reload.check_interval_secs);
        async::spawn(ex, proxy::PatternReloader::run(std::move(reloader)), "pattern_reloader");
    } else {
        log::info(kPatternReloadDisabled);
    }

    // 50. Timeline prune, once now and then periodically
    if (auto pruned = timeline->prune(analyzer::kPruneMaxAgeSecs, analyzer::kPruneMaxBytes); !pruned)
        log::warn(kPrunePassFailed, {{"err", pruned.error()}});
    async::spawn(ex, pipeline::timeline_prune_task(timeline), "timeline_prune_task");
    async::spawn(ex, pipeline::run_memory_return(), "memory_return_task");

    // 51. Update checker
    if (s->update_checker) {
        log::info(kUpdaterEnabled,
                  {{"url", cfg.updater.manifest_url}, {"interval_secs", cfg.updater.check_interval_secs}});
        async::spawn(ex, updater::UpdateChecker::run(s->update_checker), "update_check_task");
    } else {
        log::info(kUpdaterDisabled);
    }

    // 52. Cloud sync
    if (s->cloud_sync) {
        log::info(kCloudSyncEnabled, {{"interval_secs", cfg.cloud_sync.sync_interval_secs}});
        async::spawn(ex, cloud_sync::cloud_sync_task(s->cloud_sync), "cloud_sync_task");
    } else if (cfg.cloud_sync.enabled) {
        log::warn(kCloudSyncIncomplete);
    } else {
        log::info(kCloudSyncDisabled);
    }

    co_return s;
}

async::Task<Result<>> async_main(async::Runtime& rt) {
    // 1 to 3
    log::init_from_env();
    log::info(kStarting);
    install_tls_provider();

    // 4 to 6
    const auto cfg = config::DaemonConfig::load();
    auto socket_path = choose_socket_path(cfg.daemon.socket_path, ::geteuid(), process_env());

    // 7 to 52
    auto started = co_await start_services(rt, cfg, std::move(socket_path));
    if (!started) co_return fail(std::move(started.error()));
    std::unique_ptr<Services> services = std::move(*started);

    // The Ctrl-C handler goes in just before the "ready" line, so that an interrupt after that
    // line always gets the orderly shutdown.
    asio::signal_set interrupt(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    interrupt.add(SIGINT, ec);
    if (ec) co_return fail(Error::os(ec.value(), "install the SIGINT handler"));

    // 53, 54
    log::info(kReady);
    async::spawn(rt.executor(),
                 pipeline::sighup_reload_task(services->siem, services->dlp, services->ebpf_command_slot,
                                                          rt.blocking_executor()),
                 "sighup_reload_task");

    // Wait for Ctrl-C.
    co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
    log::info(kShuttingDown);

    // The grouped appends not yet committed are stored before anything is let go.
    services->sessions->flush_events();
    services->socket.timeline->flush();
    // Our own handles only, newest first; the tasks keep theirs and are not told to stop.
    services.reset();
    co_return Result<>{};
}

}  // namespace hv::daemon
