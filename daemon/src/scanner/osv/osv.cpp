// The OSV check itself: the turn, the exchange and the log line of its outcome.
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/http_fetch.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "config/vendor.hpp"
#include "scanner/osv/check.hpp"

namespace hv::scanner::osv {

namespace {

// A place in the line of checks that wait for a turn. `granted`, `taken` and `gone` change only
// under the gate's lock; `wake` carries the one notice that the turn has come.
struct Ticket {
    async::Sender<bool> wake;
    bool granted = false;
    bool taken = false;
    bool gone = false;
};

// The process-wide limit on checks: `running` turns are out, `line` waits in arrival order.
class CheckGate {
public:
    enum class Entry { Now, Wait, Refused };

    Entry enter(const std::shared_ptr<Ticket>& ticket) {
        std::lock_guard lk(mu_);
        if (running_ < kMaxInFlight) {
            ++running_;
            return Entry::Now;
        }
        if (line_.size() >= kMaxWaiting) return Entry::Refused;
        line_.push_back(ticket);
        return Entry::Wait;
    }

    // Hands the turn to the first waiter still there, or gives it back.
    void leave() {
        async::Sender<bool> wake;
        {
            std::lock_guard lk(mu_);
            std::shared_ptr<Ticket> next;
            while (!line_.empty() && !next) {
                next = std::move(line_.front());
                line_.pop_front();
                if (next->gone) next.reset();
            }
            if (!next) {
                --running_;
                return;
            }
            next->granted = true;
            wake = std::move(next->wake);
        }
        wake.try_send(true);
    }

    void take(Ticket& t) {
        std::lock_guard lk(mu_);
        t.taken = true;
    }

    // The waiter goes (its task ended or was dropped): a turn handed to it and not taken is
    // passed on.
    void abandon(Ticket& t) {
        bool pass_on = false;
        {
            std::lock_guard lk(mu_);
            t.gone = true;
            pass_on = t.granted && !t.taken;
        }
        if (pass_on) leave();
    }

private:
    std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<std::shared_ptr<Ticket>> line_;
};

CheckGate& osv_gate() {
    static CheckGate* gate = new CheckGate();  // left to the process exit: tasks may outlive statics
    return *gate;
}

// Gives a turn back when the check that holds it ends, however it ends.
struct Turn {
    bool held = false;
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (held) osv_gate().leave();
    }
};

// Abandons a waiter's ticket when its wait ends, however it ends.
struct TicketGuard {
    std::shared_ptr<Ticket> ticket;
    ~TicketGuard() {
        if (ticket) osv_gate().abandon(*ticket);
    }
};

async::Task<bool> osv_wait_turn(Turn& turn) {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    auto ticket = std::make_shared<Ticket>();
    auto [tx, rx] = async::make_queue<bool>(ex, 1);
    ticket->wake = std::move(tx);
    switch (osv_gate().enter(ticket)) {
        case CheckGate::Entry::Now: turn.held = true; co_return true;
        case CheckGate::Entry::Refused: co_return false;
        case CheckGate::Entry::Wait: break;
    }
    TicketGuard guard{ticket};
    auto woke = co_await rx.receive();
    if (!woke) co_return false;
    osv_gate().take(*ticket);
    turn.held = true;
    co_return true;
}

}  // namespace

async::Task<std::optional<VulnCheckResult>> check_package(PackageInstall package) {
    Turn turn;
    const bool got_turn = co_await osv_wait_turn(turn);
    if (!got_turn) {
        log::warn(kQueryFailed, {{"package", package.name}, {"err", kTooManyPending}});
        co_return std::nullopt;
    }

    http::Request req;
    req.method = "POST";
    req.url = config::vendor::osv_query_url();
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::to_string(query_for(package));
    req.timeout = kQueryTimeout;
    req.connect_timeout = kQueryTimeout;
    req.max_body = kMaxReplyBytes;
    req.partial_replies = true;

    // A client of its own for this one check, so that no connection is shared or kept.
    http::Client::Options options;
    options.max_idle_connections = 1;
    std::shared_ptr<http::Client> client = http::Client::create(std::move(options));
    auto reply = co_await http::fetch(*client, std::move(req));
    client.reset();

    if (!reply) {
        log::warn(kQueryFailed, {{"package", package.name}, {"err", reply.error().to_string()}});
        co_return std::nullopt;
    }
    if (reply->status < 200 || reply->status > 299) {
        log::warn(kNonSuccess, {{"package", package.name}, {"status", http::status_text(reply->status)}});
        co_return std::nullopt;
    }
    if (reply->broke_off) {
        log::warn(kParseFailed, {{"package", package.name}, {"err", *reply->broke_off}});
        co_return std::nullopt;
    }
    if (reply->truncated) {
        log::warn(kParseFailed, {{"package", package.name},
                                 {"err", "reply body exceeds " + std::to_string(kMaxReplyBytes) + " bytes"}});
        co_return std::nullopt;
    }
    auto parsed = parse_response(reply->body);
    if (!parsed) {
        log::warn(kParseFailed, {{"package", package.name}, {"err", parsed.error()}});
        co_return std::nullopt;
    }

    VulnCheckResult result{std::move(package), std::move(parsed->vulns), time::now()};
    const std::string_view ecosystem = osv_name(result.package.ecosystem);
    if (!result.vulns.empty()) {
        log::warn(kVulnerable, {{"package", result.package.name},
                                {"version", debug_optional(result.package.version)},
                                {"ecosystem", ecosystem},
                                {"vuln_count", result.vulns.size()},
                                {"cves", debug_list(collect_cve_ids(result.vulns))}});
    } else {
        log::debug(kClean, {{"package", result.package.name}, {"ecosystem", ecosystem}});
    }
    co_return result;
}

}  // namespace hv::scanner::osv
