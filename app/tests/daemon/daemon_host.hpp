#pragma once
// The bridge host for the daemon-access tests, in an environment of its own: no token anywhere
// unless given, the daemon API on `api_port`, the socket under a private XDG_RUNTIME_DIR.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "common/json.hpp"
#include "support/temp.hpp"

namespace hv::app::test {

class DaemonHost {
public:
    struct Options {
        std::uint16_t api_port = 0;
        std::optional<std::string> token;  // HV_API_TOKEN
    };
    explicit DaemonHost(Options opt)
        : root_("hv-app-root"),
          home_("hv-app-home"),
          runtime_("hv-app-rt"),
          env_root_("HALVORIN_TEST_ROOT", root_.path().string()),
          env_home_("HOME", home_.path().string()),
          env_xdg_("XDG_RUNTIME_DIR", runtime_.path().string()),
          env_port_("HALVORIN_DAEMON_API_PORT", std::to_string(opt.api_port)),
          env_token_("HV_API_TOKEN", opt.token),
          host_(std::make_unique<BridgeClient>()) {}

    // Where socket_path() looks when no system socket answers.
    std::filesystem::path socket_path() const { return runtime_.path() / "halvorin" / "daemon.sock"; }
    const std::filesystem::path& home() const { return home_.path(); }
    // HALVORIN_TEST_ROOT of the host: its fixed system paths lie below.
    const std::filesystem::path& root() const { return root_.path(); }

    pid_t host_pid() const { return host_->pid(); }

    // Ends the bridge host and starts a new one in the same environment (a program restart).
    void restart_host() {
        host_.reset();
        host_ = std::make_unique<BridgeClient>();
        events_.clear();
    }

    // Calls `cmd` and waits for its answer ({"id","ok"} or {"id","err"}); events met on the way
    // are kept for next_event(), answers to other calls for answer().
    json::Value call(const std::string& cmd, const std::string& args = "{}",
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return answer(start(cmd, args), limit);
    }
    // Sends a call without waiting; its id.
    int start(const std::string& cmd, const std::string& args = "{}") {
        const int id = ++next_id_;
        host_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
        return id;
    }
    // The answer to the call `id`, waiting up to `limit`.
    json::Value answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (auto it = answers_.find(id); it != answers_.end()) {
            json::Value v = std::move(it->second);
            answers_.erase(it);
            return v;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return json::Value("<no answer>");
            auto line = host_->next(left);
            if (!line) return json::Value("<no answer>");
            auto v = json::parse(*line);
            if (!v) return json::Value("<bad line> " + *line);
            if (v->contains("event")) {
                events_.push_back(std::move(*v));
                continue;
            }
            if ((*v)["id"] == id) return *v;
            if ((*v)["id"].is_number_integer()) {
                const int other = (*v)["id"].get<int>();
                answers_[other] = std::move(*v);
            }
        }
    }
    // The next {"event","payload"} line.
    std::optional<json::Value> next_event(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!events_.empty()) {
            json::Value v = std::move(events_.front());
            events_.pop_front();
            return v;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = host_->next(left);
            if (!line) return std::nullopt;
            auto v = json::parse(*line);
            if (v && v->contains("event")) return std::move(*v);
        }
    }

private:
    hv::test::TempDir root_, home_, runtime_;
    hv::test::EnvGuard env_root_, env_home_, env_xdg_, env_port_, env_token_;
    std::unique_ptr<BridgeClient> host_;
    std::deque<json::Value> events_;
    std::map<int, json::Value> answers_;
    int next_id_ = 0;
};

}  // namespace hv::app::test
