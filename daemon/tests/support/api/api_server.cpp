#include "support/api/api_server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/observer.hpp"
#include "analyzer/timeline.hpp"
#include "api/auth.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "proxy/pattern_store.hpp"
#include "proxy/proxy.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"
#include "skill_correlation/skill_correlation.hpp"
#include "support/temp.hpp"

namespace hv::test {

struct ApiServer::Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    // The server's blocking work: joined before the io_context goes, so a job still running when a
    // test ends (a client that gave up waiting) never resumes its request on a destroyed context.
    std::shared_ptr<boost::asio::thread_pool> blocking;
};

ApiServer::ApiServer(Options opt) : rt_(std::make_unique<Runtime>()) {
    auto log = audit::AuditLog::open(paths::temp_dir() / "audit-store", std::move(opt.audit_clock));
    if (!log) throw std::runtime_error(log.error().to_string());
    audit = *log;
    state = std::make_shared<api::ApiState>();
    state->audit = audit;
    if (opt.records) {
        auto store = session::SessionStore::open(paths::temp_dir() / "sessions");
        if (!store) throw std::runtime_error(store.error().to_string());
        sessions = *store;
        auto tl = analyzer::Timeline::open(paths::temp_dir() / "timeline", std::move(opt.timeline_clock));
        if (!tl) throw std::runtime_error(tl.error().to_string());
        timeline = std::make_shared<analyzer::Timeline>(std::move(*tl));
        state->sessions = sessions;
        state->timeline = timeline;
        observer = std::make_shared<analyzer::ObserverEngine>();
        correlation = std::make_shared<analyzer::CorrelationEngine>();
        dlp = std::make_shared<secrets::DlpEngine>();
        state->observer = observer;
        state->correlation = correlation;
        state->dlp = dlp;
        intent_diff = std::make_shared<analyzer::IntentDiffEngine>();
        network_policy = std::make_shared<policy::NetworkPolicy>();
        acl = std::make_shared<policy::AclEngine>(true);
        intent_policy = std::make_shared<policy::IntentAwarePolicy>();
        state->intent_diff = intent_diff;
        state->network_policy = network_policy;
        state->acl = acl;
        state->intent_policy = intent_policy;
        baselines = std::make_shared<analyzer::BaselineEngine>();
        skill_correlation = std::make_shared<skill_correlation::SkillCorrelationEngine>();
        patterns = std::make_shared<proxy::PatternStore>();
        proxy_stats = std::make_shared<proxy::ProxyStats>();
        state->baselines = baselines;
        state->skill_correlation = skill_correlation;
        state->patterns = patterns;
        state->proxy_stats = proxy_stats;
    }
    if (opt.prepare) opt.prepare(*state);
    if (!opt.serve.blocking) opt.serve.blocking = std::make_shared<boost::asio::thread_pool>(2);
    rt_->blocking = opt.serve.blocking;
    auto ep = api::serve(rt_->io, state, "127.0.0.1:0", std::move(opt.serve));
    if (!ep) throw std::runtime_error(ep.error().to_string());
    port = ep->port();
    full = read_file(api::raw_token_client_paths_named("api-token").front());
    read_only = read_file(api::raw_token_client_paths_named("api-token-readonly").front());
    for (int i = 0; i < 2; ++i) rt_->threads.emplace_back([this] { rt_->io.run(); });
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::stop() {
    rt_->guard.reset();
    rt_->io.stop();
    for (auto& t : rt_->threads) t.join();
    rt_->threads.clear();
    if (rt_->blocking) rt_->blocking->join();
}

HttpResponse ApiServer::call(std::string_view method, std::string_view target, std::string_view body, bool json_body,
                             const std::string* token) {
    Headers h{{"Authorization", "Bearer " + (token ? *token : full)}};
    if (json_body && !body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = http_request(port, method, target, h, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : HttpResponse{};
}

std::string ApiServer::create(std::string_view body) {
    auto r = post("/api/v1/sessions", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    return json::Value::parse(r.body)["id"].get<std::string>();
}

std::vector<audit::AuditEntry> ApiServer::audit_entries() {
    auto v = audit->recent_entries(1000);
    return {v.rbegin(), v.rend()};
}

}  // namespace hv::test
