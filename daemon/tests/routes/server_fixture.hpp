#pragma once
// The API served in-process on 127.0.0.1 (ephemeral port) with a real session store, timeline
// and audit log under a temporary root; /proc stays the real one.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "analyzer/timeline.hpp"
#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "session/store.hpp"
#include "support.hpp"
#include "support/http_client.hpp"

namespace hv::test {

// Every fixed path, HOME and TMPDIR under a fresh root; /proc of the root is the real /proc.
class ApiRoot {
public:
    ApiRoot() {
        root_ = make_temp_dir("hv-routes-api");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "home");
        fs::create_symlink("/proc", root_ / "proc");
        save("HALVORIN_TEST_ROOT", root_.string());
        save("TMPDIR", (root_ / "tmp").string());
        save("HOME", (root_ / "home").string());
    }
    ~ApiRoot() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }
    void save(const std::string& k, const std::string& v) {
        const char* old = std::getenv(k.c_str());
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ApiServer {
public:
    // `audit_clock`: the audit log's clock (default: the system clock).
    explicit ApiServer(audit::AuditLog::Clock audit_clock = {}) {
        auto log = audit::AuditLog::open(paths::temp_dir() / "audit-store", std::move(audit_clock));
        if (!log) throw std::runtime_error(log.error().to_string());
        audit = *log;
        auto store = session::SessionStore::open(paths::temp_dir() / "sessions");
        if (!store) throw std::runtime_error(store.error().to_string());
        sessions = *store;
        auto tl = analyzer::Timeline::open(paths::temp_dir() / "timeline");
        if (!tl) throw std::runtime_error(tl.error().to_string());
        timeline = std::make_shared<analyzer::Timeline>(std::move(*tl));
        state = std::make_shared<api::ApiState>();
        state->audit = audit;
        state->sessions = sessions;
        state->timeline = timeline;
        auto ep = api::serve(io, state, "127.0.0.1:0");
        if (!ep) throw std::runtime_error(ep.error().to_string());
        port = ep->port();
        full = read_file(api::raw_token_client_paths_named("api-token").front());
        read_only = read_file(api::raw_token_client_paths_named("api-token-readonly").front());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ApiServer() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                      bool json_body = true, const std::string* token = nullptr) {
        Headers h{{"Authorization", "Bearer " + (token ? *token : full)}};
        if (json_body && !body.empty()) h.emplace_back("Content-Type", "application/json");
        auto r = http_request(port, method, target, h, body);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : HttpResponse{};
    }
    HttpResponse get(std::string_view target) { return call("GET", target); }
    HttpResponse post(std::string_view target, std::string_view body = "{}") { return call("POST", target, body); }
    HttpResponse del(std::string_view target) { return call("DELETE", target); }

    // Creates a session and answers its id.
    std::string create(std::string_view body = R"({"actor":"alice"})") {
        auto r = post("/api/v1/sessions", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::Value::parse(r.body)["id"].get<std::string>();
    }
    std::vector<audit::AuditEntry> audit_entries() {
        auto v = audit->recent_entries(1000);
        return {v.rbegin(), v.rend()};  // oldest first
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::shared_ptr<api::ApiState> state;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<analyzer::Timeline> timeline;
    std::uint16_t port = 0;
    std::string full, read_only;
    std::vector<std::thread> threads;
};

inline json::Value body_of(const HttpResponse& r) { return json::Value::parse(r.body); }

}  // namespace hv::test
