// Events/s of the desktop event stream (socket peer -> stream reader -> a sink storing each
// event, as the page's listener would) beside a bare reader that only splits and parses the
// same lines, both in one run; and one 1,000-event reply read and converted. The window itself
// (Xvfb) is not part of this run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "daemon/access.hpp"
#include "daemon/events.hpp"
#include "daemon/stream.hpp"
#include "socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kLines = 100000;

std::string event_line(int i) {
    return R"({"type":"event","payload":{"id":"ev-)" + std::to_string(i) +
           R"(","kind":"llm_request","pid":4242,"uid":1000,"process":"claude","target":"api.anthropic.com:443","allowed":true,"reason":null,"timestamp":"2026-01-02T03:04:05.123Z","llm_context":{"provider":"anthropic","model":"claude","response_text":null,"tool_call":null,"usage":{"input_tokens":12,"output_tokens":null},"response_ts":null}}})";
}

const std::string& all_lines() {
    static const std::string text = [] {
        std::string s;
        for (int i = 0; i < kLines; ++i) s += event_line(i) + "\n";
        return s;
    }();
    return text;
}

struct Env {
    fs::path dir;
    Env() {
        char tmpl[] = "/tmp/hv-bench-stream-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("HALVORIN_TEST_ROOT", (dir / "root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~Env() { fs::remove_all(dir); }
    fs::path socket() const { return dir / "halvorin/daemon.sock"; }
};
Env& env() {
    static Env e;
    return e;
}

class StoringSink final : public hv::app::EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        if (event != "security-event") return;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(payload));
        if (events_.size() >= kLines) done_.notify_all();
    }
    bool wait_all() {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(60), [this] { return events_.size() >= kLines; });
    }
    bool in_order() {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < kLines; ++i)
            if (events_[i].rfind("{\"id\":\"ev-" + std::to_string(i) + "\"", 0) != 0) return false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::string> events_;
};

// The peer sends every line, then holds the connection until the reader has them.
void serve(int fd) {
    hv::app::test::SocketPeer::read_line(fd);
    hv::app::test::SocketPeer::write_all(fd, all_lines());
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 60000);  // the reader closes when it is done
}

void BM_StreamToSink(benchmark::State& state) {
    all_lines();
    hv::app::test::SocketPeer peer(env().socket(), serve);
    bool ordered = true;
    for (auto _ : state) {
        StoringSink sink;
        auto t0 = std::chrono::steady_clock::now();
        {
            hv::app::daemon::EventStream stream(sink);
            stream.start();
            if (!sink.wait_all()) {
                state.SkipWithError("not every event arrived");
                return;
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        ordered = ordered && sink.in_order();
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["in_order"] = ordered ? 1 : 0;
}

void BM_BareReader(benchmark::State& state) {
    all_lines();
    hv::app::test::SocketPeer peer(env().socket(), serve);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string path = hv::app::daemon::socket_path();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        hv::app::test::SocketPeer::write_all(fd, "{\"type\":\"subscribe\"}\n");
        std::string buf;
        int count = 0;
        char chunk[8192];
        while (count < kLines) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t start = 0, nl;
            while ((nl = buf.find('\n', start)) != std::string::npos) {
                auto v = hv::json::parse(std::string_view(buf).substr(start, nl - start));
                benchmark::DoNotOptimize(v);
                ++count;
                start = nl + 1;
            }
            buf.erase(0, start);
        }
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (count != kLines) state.SkipWithError("short read");
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Reply1000(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
        std::string line = event_line(i);
        // The element is the payload of the stream line.
        auto at = line.find("\"payload\":") + 10;
        body += (i ? "," : "") + line.substr(at, line.size() - at - 1);
    }
    body += "]";
    for (auto _ : state) {
        hv::json::Value out = hv::json::Value::array();
        for (auto& e : hv::app::daemon::read_event_list(body))
            out.push_back(hv::app::daemon::event_value(hv::app::daemon::to_ui_event(std::move(e))));
        benchmark::DoNotOptimize(out);
        if (out.size() != 1000) state.SkipWithError("not every event was read");
    }
}

}  // namespace

BENCHMARK(BM_StreamToSink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reply1000)->Unit(benchmark::kMillisecond);
