#pragma once
// An API server started in-process on 127.0.0.1 (ephemeral port) under a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"
#include "support/temp.hpp"

namespace hv::api::testing {

namespace fs = std::filesystem;

using test::mode_of;
using test::read_file;
using test::write_file;
inline unsigned file_mode(const fs::path& p) { return test::mode_of(p); }

// Points every fixed path, HOME and TMPDIR at a fresh temporary root.
class TempRoot : public test::TempRoot {
public:
    TempRoot() : test::TempRoot(/*real_proc=*/false, "hv-api-test") {}
};

// The API with an audit log only.
class Server : public test::ApiServer {
public:
    explicit Server(ServeOptions opts = {}, bool bootstrap = true)
        : test::ApiServer(test::ApiServer::Options{.serve = std::move(opts), .records = false}) {}
};

inline std::string raw_token(std::string_view name) {
    return read_file(raw_token_client_paths_named(name).front());
}

inline test::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A fresh root and log capture per test; `start` (re)starts the server and reads both raw tokens.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<TempRoot>();
        cap_ = std::make_unique<log::Capture>(true);
    }
    void TearDown() override {
        server_.reset();
        cap_.reset();
        root_.reset();
    }
    void start(ServeOptions opts = {}) {
        server_.reset();
        server_ = std::make_unique<Server>(std::move(opts));
        full_ = raw_token("api-token");
        ro_ = raw_token("api-token-readonly");
    }
    const fs::path& root() const { return root_->path(); }

    std::unique_ptr<TempRoot> root_;
    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<Server> server_;
    std::string full_, ro_;
};

}  // namespace hv::api::testing
