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
#include "common/log.hpp"
#include "session/store.hpp"
#include "support.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"

namespace hv::test {

// Every fixed path, HOME and TMPDIR under a fresh root; /proc of the root is the real /proc.
class ApiRoot : public TempRoot {
public:
    ApiRoot() : TempRoot(/*real_proc=*/true, "hv-routes-api") {}
    void save(const std::string& name, const std::string& value) { set_env(name, value); }
};

inline json::Value body_of(const HttpResponse& r) { return json::Value::parse(r.body); }

// A log capture, a fresh root and the in-process API (with its records) per test.
class ApiRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = std::make_unique<log::Capture>(true);
        root_ = std::make_unique<ApiRoot>();
        api_ = std::make_unique<ApiServer>();
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
        cap_.reset();
    }

    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<ApiRoot> root_;
    std::unique_ptr<ApiServer> api_;
};

}  // namespace hv::test
