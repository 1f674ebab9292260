// POST /api/v1/injection-scan, /api/v1/skill-scan and /api/v1/skill-scan/auto.
//
// Every scan waits for a place at the scan gate (a request with the read-only token takes at most
// one place per peer uid), then walks and reads on the blocking pool; the only waits on the I/O
// threads are for the gate and for the remote step of the automatic scan. A directory scan stops
// at its budget of bytes read (the automatic scan at its time budget too), and as soon as its
// client has gone, freeing its place.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.hpp"
#include "api/body.hpp"
#include "api/request_records.hpp"
#include "api/routes/scan_gate.hpp"
#include "api/routes/scan_routes.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "scanner/injection.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/scan_budget.hpp"
#include "scanner/scanner.hpp"
#include "scanner/skill_dir_walk.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::api::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using scanner::ModelArmorReport;
using scanner::RiskLevel;
using scanner::ScanReport;

constexpr std::string_view kProvidePathOrContent = "Provide 'path' or 'content'";
constexpr std::string_view kDirectoryNotFound = "Directory not found: ";
constexpr std::string_view kInlinePath = "<inline>";

// A scan that stopped because nobody waits for its answer any more (DEBUG, field `route`).
constexpr std::string_view kScanAbandoned = "Skill scan stopped \u2014 its client has gone";

// How often a running scan asks whether its client is still there.
constexpr auto kPeerPoll = std::chrono::milliseconds(200);
// The gate's key of a read-only request whose peer uid is not known: one more user.
constexpr std::uint64_t kUnknownPeer = std::uint64_t{1} << 32;

// The gate place a request may take: any for the full token; for the read-only token at most one
// per peer uid.
std::optional<std::uint64_t> gate_key(const Request& req) {
    if (req.scope() != TokenScope::ReadOnly) return std::nullopt;
    const auto uid = req.peer_uid();
    return uid ? std::uint64_t{*uid} : kUnknownPeer;
}

// While a scan runs: polls the connection on its own executor and sets `gone` once the client
// has closed or reset it. It ends when the watch is dropped (the route returns), before the
// request goes, and touches the request no more after that.
class PeerWatch {
public:
    PeerWatch() = default;
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;
    ~PeerWatch() { *done_ = true; }

    static asio::awaitable<std::unique_ptr<PeerWatch>> start(Request& req) {
        auto w = std::make_unique<PeerWatch>();
        asio::co_spawn(co_await asio::this_coro::executor, poll(&req, w->done_, w->gone_), asio::detached);
        co_return w;
    }
    std::shared_ptr<const std::atomic<bool>> gone() const { return gone_; }

private:
    static asio::awaitable<void> poll(Request* req, std::shared_ptr<bool> done, std::shared_ptr<std::atomic<bool>> gone) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!*done) {
            timer.expires_after(kPeerPoll);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (*done) co_return;
            if (req->peer_gone()) {
                gone->store(true, std::memory_order_relaxed);
                co_return;
            }
        }
    }

    std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// The injection-scan and skill-scan routes judge by the phrase heuristic alone: built-in
// settings (mode "heuristic") and a token slot of their own, whatever [model_armor] says.
std::shared_ptr<scanner::ModelArmorClient> heuristic_only_client() {
    return scanner::ModelArmorClient::create(config::ModelArmorConfig{});
}

Response report_reply(const ModelArmorReport& report) { return raw_json(200, json::to_string(report)); }

// The one-file scan of a path, on the pool thread it runs on.
asio::awaitable<Response> injection_file_job(fs::path path) {
    ModelArmorReport report =
        co_await scanner::scan_file_for_injection_with_client(std::move(path), heuristic_only_client());
    co_return report_reply(report);
}

struct SkillScanOutcome {
    bool ok = false;
    std::string body;  // the JSON reply when ok, else the message
};

void write_skill_scan_result(std::string& out, const std::string& path, const std::vector<ScanReport>& supply,
                             const std::vector<ModelArmorReport>& injection,
                             const std::vector<scanner::RegistryEntry>& entries, RiskLevel overall) {
    json::Writer w(out);
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("files_scanned");
    w.u64(supply.size());
    w.key("supply_chain");
    json::write(w, supply);
    w.key("injection_reports");
    json::write(w, injection);
    w.key("registry_entries");
    json::write(w, entries);
    w.key("overall_risk");
    w.string(scanner::json_name(overall));
    w.end_object();
}

// The whole directory scan, on a pool thread: check, walk, supply-chain and injection passes,
// then the registry.
asio::awaitable<SkillScanOutcome> skill_scan_job(std::string path, std::shared_ptr<scanner::VerifiedRegistry> registry,
                                                 scanner::ScanLimits limits) {
    const fs::path root(path);
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) co_return SkillScanOutcome{false, std::string(kDirectoryNotFound) + path};

    // One walk; each file is read once, through the walk's open directories, for both passes
    // (the injection pass is the phrase heuristic alone here).
    scanner::skill_dir::DirScan walk =
        scanner::skill_dir::scan_skill_dir(root, scanner::skill_dir::kMaxWalkEntries, limits);
    if (walk.stopped) co_return SkillScanOutcome{};
    if (walk.too_many)
        co_return SkillScanOutcome{false, scanner::too_many_files_message(path, scanner::skill_dir::kMaxWalkEntries)};
    if (!walk.incomplete.empty()) co_return SkillScanOutcome{false, scanner::incomplete_message(path, walk.incomplete)};

    std::vector<ScanReport> supply = std::move(walk.supply);
    std::vector<ModelArmorReport> injection = std::move(walk.injection);
    std::set<std::string, std::less<>> flagged;
    for (const ModelArmorReport& rep : injection) flagged.insert(rep.path);

    std::vector<scanner::RegistryEntry> entries;
    entries.reserve(supply.size());
    RiskLevel highest = RiskLevel::Clean;
    for (const ScanReport& r : supply) {
        highest = std::max(highest, r.risk_level);
        if (registry) entries.push_back(registry->ingest_scan(fs::path(r.path), r, flagged.contains(r.path)));
    }
    const RiskLevel overall = injection.empty() ? highest : RiskLevel::Critical;

    SkillScanOutcome out{true, {}};
    write_skill_scan_result(out.body, path, supply, injection, entries, overall);
    co_return out;
}

// The automatic scan's reply, written on the pool (it can be large).
std::string auto_result_body(const scanner::skill_surface::SkillScanAutoResult& r) { return json::to_string(r); }

}  // namespace

std::string expand_home(std::string_view path, std::string_view home) {
    std::string out;
    if (!path.empty() && path.front() == '~' && !home.empty()) {
        out.reserve(home.size() + path.size() - 1);
        out.append(home).append(path.substr(1));
    } else {
        out.assign(path);
    }
    return out;
}

std::string daemon_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return utf8::sanitize(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return utf8::sanitize(found->pw_dir);
    return {};
}

Reply injection_scan(const ApiState&, Request& req) {
    auto body = co_await read_json<InjectionScanRequest>(req);
    if (!body) co_return std::move(body.error());
    if (!body->path && !body->content) co_return op_response(400, false, kProvidePathOrContent);

    ScanGate::Place place = co_await scan_gate().enter(gate_key(req));
    if (body->path) {
        // Taken literally: no "~" expansion; a relative path is the daemon's working directory's.
        co_return co_await asio::co_spawn(req.blocking_pool(), injection_file_job(fs::path(std::move(*body->path))),
                                          asio::use_awaitable);
    }

    std::vector<scanner::InjectionFinding> findings;
    const auto client = heuristic_only_client();
    if (auto remote = co_await client->scan_prompt(*body->content)) findings.push_back(std::move(*remote));
    auto work = [text = std::move(*body->content)] { return scanner::heuristic_scan(text); };
    std::optional<scanner::InjectionFinding> local = co_await offload(req.blocking_pool(), std::move(work));
    if (local && (findings.empty() || findings.front().source != scanner::kSourcePro))
        findings.push_back(std::move(*local));
    ModelArmorReport report;
    report.path = std::string(kInlinePath);
    report.clean = findings.empty();
    report.findings = std::move(findings);
    report.scanned_at = time::format_offset(time::now());
    co_return report_reply(report);
}

Reply scan_skills(const ApiState& state, Request& req) {
    auto body = co_await read_json<SkillScanRequest>(req);
    if (!body) co_return std::move(body.error());
    std::string path = expand_home(body->path, daemon_home());

    ScanGate::Place place = co_await scan_gate().enter(gate_key(req));
    const auto watch = co_await PeerWatch::start(req);
    scanner::ScanLimits limits;
    limits.stop = watch->gone();
    SkillScanOutcome r = co_await asio::co_spawn(
        req.blocking_pool(), skill_scan_job(std::move(path), state.registry, std::move(limits)), asio::use_awaitable);
    if (watch->gone()->load(std::memory_order_relaxed)) {
        log::debug(kScanAbandoned, {{"route", req.path()}});
        co_return empty_response(503);
    }
    if (!r.ok) co_return op_response(400, false, r.body);
    co_return raw_json(200, std::move(r.body));
}

Reply scan_skills_auto(const ApiState&, Request& req) {
    // The body, if any, is not read.
    ScanGate::Place place = co_await scan_gate().enter(gate_key(req));
    const auto watch = co_await PeerWatch::start(req);
    scanner::skill_surface::SkillScanAutoResult result = co_await scanner::skill_surface::scan_all(
        req.blocking_pool().get_executor(), scanner::skill_surface::auto_scan_limits(watch->gone()));
    // Nobody reads the answer: the place goes at once.
    if (watch->gone()->load(std::memory_order_relaxed)) {
        log::debug(kScanAbandoned, {{"route", req.path()}});
        co_return empty_response(503);
    }
    auto work = [r = std::move(result)] { return auto_result_body(r); };
    std::string body = co_await offload(req.blocking_pool(), std::move(work));
    co_return raw_json(200, std::move(body));
}

}  // namespace hv::api::routes
