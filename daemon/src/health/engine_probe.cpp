// The engine probe on the runtime: resolution and the connection attempt are asynchronous, the
// three file reads run on the blocking pool, and one probe serves every request that arrives
// while it runs.
#include <cstdlib>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cloexec.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"
#include "health/health.hpp"

namespace hv::health {
namespace detail {

// A check in flight and the requests waiting for it.
template <class T>
struct Flight {
    std::mutex mu;
    bool done = false;
    T value;
    std::vector<std::move_only_function<void()>> waiters;
};

}  // namespace detail

namespace {

using detail::Flight;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kProbeAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kConnectTimeout{400};
// /proc/net/tcp of a busy machine runs to megabytes; the owner lookup reads no further.
constexpr std::size_t kProcNetCap = std::size_t{32} << 20;
constexpr std::size_t kPasswdCap = std::size_t{8} << 20;

std::optional<std::string> env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

// Resolution and connection; true when a connection to the first address opened in time.
async::Task<bool> reach(const EngineTarget& target) {
    auto ex = co_await asio::this_coro::executor;
    std::string host = target.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) co_return false;
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(target.port);
    auto [rec, results] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kProbeAwait);
    if (rec || results.empty()) co_return false;
    const tcp::endpoint first = results.begin()->endpoint();
    tcp::socket sock(ex);
    boost::system::error_code oec;
    cloexec::open(sock, first.protocol(), oec);
    if (oec) co_return false;
    asio::steady_timer timer(ex, kConnectTimeout);
    auto done = co_await (sock.async_connect(first, kProbeAwait) || timer.async_wait(kProbeAwait));
    bool ok = false;
    if (done.index() == 0) {
        auto [cec] = std::get<0>(done);
        ok = !cec;
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return ok;
}

EngineProbe owner_lookup(const EngineTarget& target) {
    EngineProbe p;
    p.reachable = true;
    for (auto path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = procfs::read_file(paths::sys(path).string(), kProcNetCap);
        if (!text) continue;
        if (auto uid = listening_owner(*text, target.port)) {
            p.owner_uid = uid;
            break;
        }
    }
    if (!p.owner_uid) return p;
    p.owner = owner_text(procfs::read_file(paths::sys("/etc/passwd").string(), kPasswdCap), *p.owner_uid);
    if (auto expected = env_text(kEngineUidEnv)) p.expected_uid = parse_u32(*expected);
    return p;
}

async::Task<json::Value> probe_once(async::Executor blocking) {
    const EngineTarget target = engine_target(env_text(kEngineUrlEnv));
    EngineProbe probe;
    probe.reachable = co_await reach(target);
    if (probe.reachable && target.loopback) {
        auto work = [target] { return owner_lookup(target); };
        probe = co_await async::run_blocking(blocking, std::move(work));
    }
    co_return engine_entry(target, probe);
}

template <class T>
void land(Flight<T>& f, T value) {
    std::vector<std::move_only_function<void()>> waiters;
    {
        std::lock_guard lk(f.mu);
        f.value = std::move(value);
        f.done = true;
        waiters.swap(f.waiters);
    }
    for (auto& w : waiters) w();
}

template <class T>
async::Task<T> result_of(std::shared_ptr<Flight<T>> f) {
    auto initiate = [f](auto handler) {
        std::unique_lock lk(f->mu);
        auto ex = asio::get_associated_executor(handler);
        if (f->done) {
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
        }
        f->waiters.emplace_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    std::lock_guard lk(f->mu);
    co_return f->value;
}

std::mutex g_flight_mu;
std::shared_ptr<Flight<json::Value>> g_flight;  // the engine probe in flight, null when none

void finish(const std::shared_ptr<Flight<json::Value>>& f, json::Value entry) {
    {
        std::lock_guard lk(g_flight_mu);
        if (g_flight == f) g_flight.reset();
    }
    land(*f, std::move(entry));
}

}  // namespace

async::Task<json::Value> engine_health(async::Executor blocking) {
    std::shared_ptr<Flight<json::Value>> flight;
    bool mine = false;
    {
        std::lock_guard lk(g_flight_mu);
        if (!g_flight) {
            g_flight = std::make_shared<Flight<json::Value>>();
            mine = true;
        }
        flight = g_flight;
    }
    if (mine) {
        json::Value entry;
        try {
            entry = co_await probe_once(blocking);
        } catch (...) {
            finish(flight, engine_entry(engine_target(std::nullopt), EngineProbe{}));
            throw;
        }
        finish(flight, entry);
        co_return entry;
    }
    auto shared = result_of(std::move(flight));
    co_return co_await std::move(shared);
}

struct DaemonFactsCheck::Flight : detail::Flight<DaemonFacts> {};

async::Task<DaemonFacts> DaemonFactsCheck::run(std::function<DaemonFacts()> read, async::Executor blocking) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
        std::lock_guard lk(mu_);
        if (!flight_) {
            flight_ = std::make_shared<Flight>();
            mine = true;
        }
        flight = flight_;
    }
    if (!mine) {
        std::shared_ptr<detail::Flight<DaemonFacts>> base = flight;
        auto shared = result_of(std::move(base));
        co_return co_await std::move(shared);
    }
    auto done = [this, &flight](DaemonFacts facts) {
        {
            std::lock_guard lk(mu_);
            if (flight_ == flight) flight_.reset();
        }
        land<DaemonFacts>(*flight, facts);
        return facts;
    };
    DaemonFacts facts;
    try {
        auto work = std::move(read);
        facts = co_await async::run_blocking(blocking, std::move(work));
    } catch (...) {
        // The waiters must not hang: they get a report of stores that did not answer.
        DaemonFacts none;
        none.unavailable = {"timeline", "session", "audit"};
        done(std::move(none));
        throw;
    }
    co_return done(std::move(facts));
}

async::Task<json::Value> components(bool ebpf_started, DaemonFacts daemon, LsmCoverage lsm, std::uint32_t tls_probes,
                                    async::Executor blocking, std::uint64_t tls_records_lost,
                                    std::uint64_t kernel_events_dropped) {
    json::Value list = json::Value::array();
    list.push_back(daemon_entry(daemon));
    list.push_back(ebpf_entry(ebpf_started, lsm, kernel_events_dropped));
    list.push_back(tls_entry(tls_probes, tls_records_lost));
    auto engine = co_await engine_health(std::move(blocking));
    list.push_back(std::move(engine));
    json::Value report = json::Value::object();
    report["status"] = overall_status(list);
    report["components"] = std::move(list);
    co_return report;
}

}  // namespace hv::health
