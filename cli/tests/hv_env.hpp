#pragma once
// The environment the tests give the real `hv` binary, and the daemon a suite shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace hv::test {

// HOME as given, nothing else that would find a token or an address.
inline std::vector<std::string> hv_env(const fs::path& home) {
    return {"HOME=" + home.string(), "HV_API_TOKEN", "HV_API_TOKEN_FILE", "HV_API", "XDG_RUNTIME_DIR",
            "TMPDIR=" + home.string()};
}

// The real `hv` with `words`, pointed at the daemon `d` (its socket and HTTP port), HOME as given.
inline ProgramResult hv_on(const ApiDaemon& d, const fs::path& home, const std::vector<std::string>& words,
                           const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {hv_binary().string(), "--socket", d.socket_path().string(), "--api",
                                     "http://127.0.0.1:" + std::to_string(d.port())};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = hv_env(home);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run_program(argv, env);
}

// One real daemon for every test of the suite `Suite` (started once; the suite's tests skip when
// it did not start). Derive as `class S : public SuiteDaemon<S>`.
template <class Suite>
class SuiteDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new ApiDaemon();
        if (!daemon_->start()) {
            ADD_FAILURE() << daemon_->log();
            delete daemon_;
            daemon_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (daemon_ == nullptr) GTEST_SKIP() << "the daemon did not start";
    }
    static inline ApiDaemon* daemon_ = nullptr;
};

}  // namespace hv::test
