#include "support/api_daemon.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/net.hpp"
#include "support/slow_machine.hpp"

namespace fs = std::filesystem;

namespace hv::test {

ApiDaemon::ApiDaemon(Options options) {
    ::chmod(dir_.path().c_str(), 0777);  // the unprivileged daemon writes here
    if (options.real_proc) {
        fs::create_directories(dir_ / "root");
        ::chmod((dir_ / "root").c_str(), 0777);  // the test feeds and fixed paths live here
        fs::create_symlink("/proc", dir_ / "root" / "proc");
    }
    socket_ = dir_ / "d.sock";
    const fs::path cfg = dir_.write("daemon.toml", "[daemon]\nsocket_path = \"" + socket_.string() +
                                                       "\"\n\n[http_api]\nbind = \"" + options.api_host + ":" +
                                                       std::to_string(port_) + "\"\n" + options.config);
    ::chmod(cfg.c_str(), 0644);
    DaemonProcess::Options opt;
    opt.env = DaemonProcess::env_under(dir_.path(), cfg);
    if (options.real_proc && !options.proc_scan) opt.env["HALVORIN_TEST_PROC_SCAN_MS"] = "0";
    for (const auto& [k, v] : options.env) opt.env[k] = v;
    opt.drop_to_nobody = options.drop_to_nobody;
    opt.nofile = options.nofile;
    process_options_ = opt;
    if (options.before_start) options.before_start(dir_.path());
    process_ = std::make_unique<DaemonProcess>(dir_.path(), std::move(opt));
}

bool ApiDaemon::stop(std::chrono::milliseconds timeout) {
    if (!process_->alive()) return true;
    ::kill(process_->pid(), SIGINT);
    return process_->wait_exit(timeout).has_value();
}

ApiDaemon::~ApiDaemon() { process_.reset(); }

bool ApiDaemon::start(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + scaled(timeout);
    // The API listens on its own task, possibly after "ready".
    for (;;) {
        const std::string text = log();
        if (text.find("Halvorin Security daemon ready") != std::string::npos &&
            text.find("HTTP management API listening") != std::string::npos)
            break;
        if (!alive() || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The test talks to this daemon only: its listening line names the reserved port, and the
    // socket listening there is the daemon's own.
    const auto listening = process_->wait_for("HTTP management API listening", std::chrono::seconds(0));
    if (!listening || listening->find(":" + std::to_string(port_)) == std::string::npos) {
        ADD_FAILURE() << "the API listens elsewhere: " << listening.value_or("(no line on standard output)");
        return false;
    }
    if (!listens_on(process_->pid(), port_)) {
        ADD_FAILURE() << "the socket on port " << port_ << " is not the daemon's";
        return false;
    }
    for (const auto& p : {dir_ / "home/.config/halvorin/api-token", dir_ / "halvorin-api-token",
                          dir_ / "root/var/lib/halvorin/api-token"}) {
        if (fs::exists(p)) {
            token_ = read_file(p);
            token_path_ = p;
            while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
            break;
        }
    }
    return !token_.empty();
}

bool ApiDaemon::restart(std::chrono::milliseconds timeout, int signal) {
    if (process_->alive()) {
        ::kill(process_->pid(), signal);
        process_->wait_exit(std::chrono::seconds(10));
    }
    process_.reset();
    token_.clear();
    token_path_.clear();
    process_ = std::make_unique<DaemonProcess>(dir_.path(), process_options_);
    return start(timeout);
}

std::unique_ptr<DaemonProcess> ApiDaemon::run_again() const {
    return std::make_unique<DaemonProcess>(dir_.path(), process_options_);
}

std::string ApiDaemon::read_only_token() const {
    if (token_path_.empty()) return {};
    const fs::path p = token_path_.parent_path() / (token_path_.filename().string() + "-readonly");
    if (!fs::exists(p)) return {};
    std::string t = read_file(p);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

std::string ApiDaemon::exit_text() {
    if (alive()) return "running";
    const auto st = process_->wait_exit(std::chrono::milliseconds(0));
    if (!st) return "ended";
    if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
    return "exited with status " + std::to_string(WEXITSTATUS(*st));
}

std::optional<std::uint64_t> ApiDaemon::rss_kib() const {
    const std::string status = read_file("/proc/" + std::to_string(pid()) + "/status");
    const auto at = status.find("\nVmRSS:");
    unsigned long v = 0;
    if (at == std::string::npos || std::sscanf(status.c_str() + at + 7, "%lu", &v) != 1) return std::nullopt;
    return v;
}

Headers ApiDaemon::auth_headers() const {
    return {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
}

HttpResponse ApiDaemon::call(std::string_view method, std::string_view target, std::string_view body) const {
    Headers h{{"Authorization", "Bearer " + token_}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = http_request(port_, method, target, h, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : HttpResponse{};
}

bool ApiDaemon::wait_log(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ApiDaemon::ask(std::string_view line, std::chrono::seconds timeout) const {
    UnixClient c(socket_, std::chrono::ceil<std::chrono::seconds>(scaled(timeout)));
    if (!c.connected() || !c.send(line)) return {};
    return c.read_all();
}

std::string ApiDaemon::feed(std::string_view socket_name, std::string_view lines) const {
    UnixClient c(root() / socket_name);
    EXPECT_TRUE(c.connected()) << "no test feed at " << (root() / socket_name);
    if (!c.connected() || !c.send(lines)) return {};
    c.shut_write();
    return c.read_all();
}

}  // namespace hv::test
