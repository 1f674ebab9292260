#pragma once
// The in-process API on a fresh temporary root (HOME and /home under it) with a rotation store
// on a clock the test sets and an empty verified registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "scanner/scanner.hpp"
#include "secrets/rotation.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

namespace hv::test {

class ScanRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = std::make_unique<log::Capture>(true);
        root_ = std::make_unique<TempRoot>(false, "hv-scan-routes");
        now_ = time::now();
        rotation_ = std::make_shared<secrets::RotationStore>([this] { return clock(); });
        registry_ = std::make_shared<scanner::VerifiedRegistry>();
        ApiServer::Options opt;
        opt.prepare = [this](api::ApiState& s) {
            s.rotation = rotation_;
            s.registry = registry_;
        };
        api_ = std::make_unique<ApiServer>(std::move(opt));
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
        cap_.reset();
    }

    time::Timestamp clock() const {
        std::lock_guard lk(clock_mu_);
        return now_;
    }
    void set_clock(time::Timestamp t) {
        std::lock_guard lk(clock_mu_);
        now_ = t;
    }
    fs::path home() const { return root_->path() / "home"; }

    static json::Value parse(const HttpResponse& r) { return json::Value::parse(r.body); }

    // The security_event payloads of the audit log, oldest first.
    std::vector<std::string> audited() {
        std::vector<std::string> out;
        for (const auto& e : api_->audit_entries())
            if (e.entry_type == audit::AuditEntryType::SecurityEvent) out.push_back(json::dump(e.payload));
        return out;
    }

    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<TempRoot> root_;
    mutable std::mutex clock_mu_;
    time::Timestamp now_{};
    std::shared_ptr<secrets::RotationStore> rotation_;
    std::shared_ptr<scanner::VerifiedRegistry> registry_;
    std::unique_ptr<ApiServer> api_;
};

}  // namespace hv::test
