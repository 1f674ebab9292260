// The command registry without a window: one request per standard-input line,
//   {"id": <any>, "cmd": "<name>", "args": {...}}
// answered on standard output, one line each, in the order calls finish:
//   {"id": <id>, "ok": <result>}  or  {"id": <id>, "err": "<text>"}
// Events that bodies emit come out as {"event": "<name>", "payload": <value>}.
// At the end of the input it waits for the calls in flight, then exits 0.
// --test-commands also registers echo, sleep, fail and emit.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daemon/commands.hpp"
#include "local/commands.hpp"
#include "registry/registry.hpp"
#include "test_commands.hpp"

namespace {

class LineWriter final : public hv::app::EventSink {
public:
    void line(std::string text) {
        text.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void emit(std::string_view event, std::string payload_json) override {
        std::string s = "{\"event\":\"";
        hv::json::escape_into(s, event);
        s.append("\",\"payload\":").append(payload_json).push_back('}');
        line(std::move(s));
    }

private:
    std::mutex mutex_;
};

std::string answer(const hv::json::Value& id, const hv::app::Outcome& out) {
    std::string s = "{\"id\":" + hv::json::dump(id);
    if (out) {
        s.append(",\"ok\":").append(hv::json::dump(*out));
    } else {
        s.append(",\"err\":\"");
        hv::json::escape_into(s, out.error());
        s.push_back('"');
    }
    s.push_back('}');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    LineWriter out;
    bool test_commands = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--test-commands") test_commands = true;
    {
        hv::app::Registry registry(out);
        hv::app::daemon::DaemonCommands daemon_commands(registry, out);
        hv::app::local::register_local_commands(registry);
        if (test_commands) hv::app::test::add_test_commands(registry);
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            hv::json::Value id = nullptr;
            auto req = hv::json::parse(text);
            if (!req || !req->is_object()) {
                std::string why = req ? "a request is one JSON object" : req.error().to_string();
                out.line(answer(id, std::unexpected("invalid request: " + why)));
                continue;
            }
            if (auto it = req->find("id"); it != req->end()) id = std::move(*it);
            auto cmd = req->find("cmd");
            if (cmd == req->end() || !cmd->is_string()) {
                out.line(answer(id, std::unexpected(std::string("invalid request: `cmd` must be a string"))));
                continue;
            }
            std::string name = cmd->get<std::string>();
            auto args = req->find("args");
            std::string args_json = args == req->end() ? std::string("{}") : hv::json::dump(*args);
            bool known = registry.dispatch_command(
                name, std::move(args_json), [&out, id](hv::app::Outcome o) { out.line(answer(id, o)); });
            if (!known) out.line(answer(id, std::unexpected(hv::app::command_not_found(name))));
        }
        registry.drain();
    }
    return 0;
}
