#pragma once
// An API server started in-process on 127.0.0.1 (ephemeral port) under a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "support/http_client.hpp"

namespace hv::api::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Points every fixed path, HOME and TMPDIR at a fresh temporary root.
class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (fs::temp_directory_path() / "hv-api-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root_ = tmpl;
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "home");
        save("HALVORIN_TEST_ROOT", root_.string());
        save("TMPDIR", (root_ / "tmp").string());
        save("HOME", (root_ / "home").string());
    }
    ~TempRoot() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }

private:
    void save(const std::string& k, const std::string& v) {
        const char* old = std::getenv(k.c_str());
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Server {
public:
    explicit Server(ServeOptions opts = {}, bool bootstrap = true) {
        auto log = audit::AuditLog::open(paths::temp_dir() / "audit-store");
        if (!log) throw std::runtime_error(log.error().to_string());
        audit = *log;
        state = std::make_shared<ApiState>();
        state->audit = audit;
        auto ep = serve(io, state, "127.0.0.1:0", std::move(opts));
        if (!ep) throw std::runtime_error(ep.error().to_string());
        port = ep->port();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Server() { stop(); }
    void stop() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::shared_ptr<ApiState> state;
    std::shared_ptr<audit::AuditLog> audit;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
};

inline std::string raw_token(std::string_view name) {
    return read_file(raw_token_client_paths_named(name).front());
}

inline test::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace hv::api::testing
