// The TLS capture on the running kernel: the real capture object (and variants without one of
// its maps), probes on the system libssl and on an agent executable that carries its own, and
// real TLS clients (curl copied as "claude", a client on the static libssl) talking to a
// loopback HTTPS stub. Needs root, the kernel's BTF and uprobes; skips without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "secrets/dlp.hpp"
#include "session/store.hpp"
#include "ssl_sniff/capture.hpp"
#include "support/compress.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::ssl_sniff {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKernelLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
constexpr std::string_view kChatBody = R"({"model":"llama3","messages":[{"role":"user","content":"hello"}]})";
constexpr std::string_view kStubOpenAiAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"llama3","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

std::optional<std::string> kernel_lacks() {
    if (::geteuid() != 0) return "needs root";
    if (!fs::exists("/sys/kernel/btf/vmlinux")) return "the kernel has no BTF";
    if (!fs::exists("/sys/bus/event_source/devices/uprobe")) return "the kernel has no uprobes";
    if (!fs::exists(kKernelLibssl)) return std::string("no ") + kKernelLibssl;
    return std::nullopt;
}

class CaptureKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = kernel_lacks()) GTEST_SKIP() << *why;
        log::set_filter("info,halvorin_daemon::ssl_sniff=debug");
        auto [tx, rx] = async::make_queue<SecurityEvent>(rt.executor(), 256);
        events_tx = tx;
        events_rx = std::move(rx);
        session::SessionStore::Hooks hooks;
        hooks.pid_alive = [](uint32_t) { return true; };
        auto store = session::SessionStore::open_temp(std::move(hooks));
        ASSERT_TRUE(store) << store.error().message();
        sessions = *store;
        stub.on("POST", "/api/chat",
                test::StubReply{.headers = {{"Content-Type", "application/json"}}, .body = std::string(kStubOpenAiAnswer)});
    }

    StartInputs inputs() {
        StartInputs in;
        in.events = events_tx;
        in.sessions = sessions;
        in.dlp = std::make_shared<secrets::DlpEngine>();
        in.blocking = rt.blocking();
        return in;
    }

    Result<void> start_with(const std::string& object, std::optional<std::vector<std::string>> libraries = std::nullopt) {
        test::EnvGuard path("HALVORIN_SSLSNIFF_PATH", object);
        auto in = inputs();
        in.libraries = std::move(libraries);
        return rt.run(start(state, std::move(in)));
    }

    uint32_t attach(const std::string& path) {
        auto r = rt.run(attach_uprobes_to_binary_path(state, path));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : 0;
    }

    // The events queued so far, waiting until `done` holds for them (at most 15 s).
    std::vector<SecurityEvent> events_until(const std::function<bool(const std::vector<SecurityEvent>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto ev = events_rx.try_receive()) got.push_back(std::move(*ev));
            if (done(got)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }

    static bool has_event(const std::vector<SecurityEvent>& evs, std::string_view id_prefix, uint32_t pid) {
        for (const auto& e : evs)
            if (e.id.starts_with(id_prefix) && e.pid == pid) return true;
        return false;
    }

    // The capture's INFO and WARN lines up to the ring buffer's (the consumer's lines follow).
    std::vector<std::string> start_messages() {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target != "halvorin_daemon::ssl_sniff" || r.level < log::Level::Info) continue;
            out.push_back(r.message);
            if (r.message.starts_with("SSL ring buffer created")) break;
        }
        return out;
    }

    // Runs a client to its end; its pid.
    uint32_t run_client(const std::vector<std::string>& argv) {
        test::Child child(argv);
        const uint32_t pid = child.upid();
        const auto status = child.wait_exit(std::chrono::seconds(20));
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << argv[0];
        return pid;
    }

    void TearDown() override { log::init_from_env(); }

    test::FakeRoot root;  // an empty /proc: discovery finds no agent
    log::Capture logs{true};
    test::TestRuntime rt{2, 4};
    CaptureState state;
    async::Sender<SecurityEvent> events_tx;
    async::Receiver<SecurityEvent> events_rx;
    std::vector<SecurityEvent> got;
    std::shared_ptr<session::SessionStore> sessions;
    test::StubServer stub{test::StubServer::Options{.tls = true}};
    test::TempDir dir;
};

TEST_F(CaptureKernelTest, StartsOnTheSystemLibsslAndCapturesAnAgentsExchange) {
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_OBJECT));
    const std::vector<std::string> expected = {
        std::string("Loading SSL sniff BPF object: ") + HV_TEST_SSLSNIFF_OBJECT,
        "SSL sniff: trace-all mode enabled",
        "Using system libssl (no agent-specific lib found)",
        "SSL uprobes attached",
        "SSL sniff initialized",
        "SslEvent struct size",
        "SSL ring buffer created (persistent consumer — no position reset)",
    };
    EXPECT_EQ(start_messages(), expected);
    EXPECT_EQ(*logs.find("Using system libssl (no agent-specific lib found)")[0].field("lib"), kKernelLibssl);
    const auto init = logs.find("SSL sniff initialized");
    ASSERT_EQ(init.size(), 1u);
    // SSL_write, SSL_read and their "_ex" forms, entry and return.
    EXPECT_EQ(*init[0].field("probes"), "8");
    EXPECT_EQ(*init[0].field("libs"), "1");
    EXPECT_EQ(state.probe_count(), 8u);
    EXPECT_EQ(logs.find("Attached SSL uprobe").size(), 8u);

    // curl is dynamically linked against the system libssl; as "claude" it is an agent.
    const auto claude = dir / "claude";
    fs::copy_file("/usr/bin/curl", claude);
    const uint32_t pid = run_client({claude.string(), "--http1.1", "-sS", "-o", "/dev/null", "--cacert",
                                     stub.ca()->cert_file().string(), "-H", "Content-Type: application/json",
                                     "--data-binary", std::string(kChatBody), stub.url("/api/chat", "localhost")});
    // Other processes on the machine may use the probed library too: only this client's events count.
    const auto evs = events_until([pid](const auto& e) { return has_event(e, "ssl-req-", pid) && has_event(e, "ssl-llm-", pid); });
    const SecurityEvent* req = nullptr;
    const SecurityEvent* resp = nullptr;
    for (const auto& e : evs) {
        if (e.id.starts_with("ssl-req-" + std::to_string(pid) + "-") && !req) req = &e;
        if (e.id.starts_with("ssl-llm-" + std::to_string(pid) + "-") && !resp) resp = &e;
        EXPECT_NE(e.pid, static_cast<uint32_t>(::getpid())) << "an event of the capturing process itself: " << e.id;
    }
    if (!req || !resp)
        for (const auto& e : evs) ADD_FAILURE() << e.id << " pid " << e.pid << " " << e.target;
    ASSERT_NE(req, nullptr);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(req->pid, pid);
    EXPECT_EQ(req->kind, EventKind::LlmRequest);
    EXPECT_EQ(req->process, "claude");
    EXPECT_EQ(req->target, "local:llama3");
    ASSERT_TRUE(req->llm_context);
    EXPECT_EQ(req->llm_context->response_text, "[user] hello");
    EXPECT_EQ(resp->pid, pid);
    EXPECT_EQ(resp->target, "openai:llama3");
    EXPECT_TRUE(sessions->get("auto-claude-" + std::to_string(pid)));

    bool detected = false;
    for (const auto& d : logs.find("LLM API request detected via SSL uprobe"))
        if (*d.field("pid") == std::to_string(pid)) detected = *d.field("provider") == "local";
    EXPECT_TRUE(detected);
    const auto fragments = logs.find("SSL fragment");
    ASSERT_FALSE(fragments.empty());
    for (const auto& f : fragments) EXPECT_NE(*f.field("pid"), std::to_string(::getpid()));
}

// CPython's ssl module calls only SSL_write_ex and SSL_read_ex: a copy of Debian's python3 named
// as an agent posts three chat requests with http.client (a JSON, a chunked and a gzip reply),
// and each gives its request and its reply event, as curl's same three requests do. (The prompts
// differ: a connection may reuse the address of the one before, and a prompt repeated on one
// connection is reported once.)
TEST_F(CaptureKernelTest, APythonClientIsCapturedAsCurlIs) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string answer(kStubOpenAiAnswer);
    stub.on("POST", "/chunked/api/chat",
            test::StubReply{.headers = {{"Content-Type", "application/json"}},
                            .chunks = {answer.substr(0, 40), answer.substr(40)}});
    stub.on("POST", "/gzip/api/chat",
            test::StubReply{.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                            .body = test::compress_whole(answer, test::Compression::Gzip)});
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_OBJECT));
    const std::vector<std::string> paths = {"/api/chat", "/chunked/api/chat", "/gzip/api/chat"};

    const auto python = dir / "claude";
    fs::copy_file(fs::canonical("/usr/bin/python3"), python);
    const auto script = dir.write("post.py", R"(import http.client, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
for n, path in enumerate(sys.argv[3:]):
    c = http.client.HTTPSConnection("localhost", int(sys.argv[1]), context=ctx)
    body = '{"model":"llama3","messages":[{"role":"user","content":"hello %d"}]}' % n
    c.request("POST", path, body=body.encode(), headers={"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()
)");
    const auto curl = dir / "claude-curl";
    fs::copy_file("/usr/bin/curl", curl);
    auto count = [](const std::vector<SecurityEvent>& evs, std::string_view prefix, const std::vector<uint32_t>& pids) {
        size_t n = 0;
        for (const auto& e : evs)
            for (uint32_t pid : pids)
                if (e.id.starts_with(std::string(prefix) + std::to_string(pid) + "-")) ++n;
        return n;
    };
    // The probes see every process on the machine: a flood of another test's TLS can fill the
    // ring and lose records (counted, never silent). A round that lost some is run again, up to
    // three rounds; a client that is never captured fails every round.
    std::vector<SecurityEvent> evs;
    std::vector<uint32_t> py_pids, curl_pids;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> py = {python.string(), "-I", script.string(), std::to_string(stub.port()),
                                       stub.ca()->cert_file().string()};
        py.insert(py.end(), paths.begin(), paths.end());
        py_pids = {run_client(py)};
        // curl once per request, each on a connection of its own as python's are.
        curl_pids.clear();
        for (size_t n = 0; n < paths.size(); ++n) {
            const std::string body =
                R"({"model":"llama3","messages":[{"role":"user","content":"hello )" + std::to_string(n) + R"("}]})";
            curl_pids.push_back(run_client({curl.string(), "--http1.1", "-sS", "-o", "/dev/null", "--cacert",
                                            stub.ca()->cert_file().string(), "-H", "Content-Type: application/json",
                                            "--data-binary", body, stub.url(paths[n], "localhost")}));
        }
        evs = events_until([&](const auto& e) {
            return count(e, "ssl-req-", py_pids) >= 3 && count(e, "ssl-llm-", py_pids) >= 3 &&
                   count(e, "ssl-req-", curl_pids) >= 3 && count(e, "ssl-llm-", curl_pids) >= 3;
        });
        if (count(evs, "ssl-req-", curl_pids) == 3 && count(evs, "ssl-llm-", curl_pids) == 3 &&
            count(evs, "ssl-req-", py_pids) == 3 && count(evs, "ssl-llm-", py_pids) == 3)
            break;
    }
    EXPECT_EQ(count(evs, "ssl-req-", curl_pids), 3u);
    EXPECT_EQ(count(evs, "ssl-llm-", curl_pids), 3u);
    EXPECT_EQ(count(evs, "ssl-req-", py_pids), 3u);
    EXPECT_EQ(count(evs, "ssl-llm-", py_pids), 3u);
    if (::testing::Test::HasFailure())
        for (const auto& e : evs) ADD_FAILURE() << e.id << " " << e.process << " " << e.target;
    for (const auto& e : evs) {
        if (e.pid != py_pids[0]) continue;
        EXPECT_EQ(e.process, "claude");
        if (e.id.starts_with("ssl-req-")) EXPECT_EQ(e.target, "local:llama3");
        if (e.id.starts_with("ssl-llm-")) {
            EXPECT_EQ(e.target, "openai:llama3");
            ASSERT_TRUE(e.llm_context);
            EXPECT_EQ(e.llm_context->response_text, "Hello there");
        }
    }
}

TEST_F(CaptureKernelTest, AnAgentThatCarriesItsOwnTls) {
    // No library at start: the programs wait for the first executable.
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_OBJECT, std::vector<std::string>{}));
    EXPECT_TRUE(logs.contains("No libssl.so found — SSL interception will start when agents connect"));
    EXPECT_FALSE(logs.contains("No SSL uprobes attached — check library paths and BPF permissions"));
    EXPECT_EQ(state.probe_count(), 0u);

    const auto agent = dir / "claude-static";
    fs::copy_file(HV_TEST_CLAUDE_STATIC, agent);
    EXPECT_EQ(attach(agent.string()), 8u);
    EXPECT_EQ(attach(agent.string()), 0u);
    EXPECT_EQ(state.probe_count(), 8u);
    EXPECT_EQ(logs.find("Dynamically attached SSL uprobe").size(), 8u);
    EXPECT_EQ(logs.find("Attempting SSL uprobe attachment to binary").size(), 2u);
    EXPECT_EQ(logs.find("SSL detected in binary").size(), 1u);

    // Two hand-overs of a new copy at once: attached once.
    const auto copy = dir / "claude-static2";
    fs::copy_file(HV_TEST_CLAUDE_STATIC, copy);
    auto a = boost::asio::co_spawn(rt.executor(), attach_uprobes_to_binary_path(state, copy.string()), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), attach_uprobes_to_binary_path(state, copy.string()), boost::asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra + *rb, 8u);
    EXPECT_TRUE(*ra == 0 || *rb == 0);
    EXPECT_EQ(state.probe_count(), 16u);

    // Its traffic is captured.
    const uint32_t pid = run_client({agent.string(), std::to_string(stub.port()), stub.ca()->cert_file().string(),
                                     "/api/chat", std::string(kChatBody)});
    const auto evs = events_until([pid](const auto& e) { return has_event(e, "ssl-llm-", pid); });
    bool request = false;
    for (const auto& e : evs)
        if (e.id.starts_with("ssl-req-") && e.pid == pid && e.process == "claude-static" && e.target == "local:llama3")
            request = true;
    EXPECT_TRUE(request);
}

// What a process named for probing is checked before libbpf opens it: a FIFO mapped as a library,
// or put (or linked) where an agent executable was, is never opened, so a writer blocked in its
// open stays blocked; such a path is not remembered as handled, and is probed once it holds the
// executable again.
TEST_F(CaptureKernelTest, AFifoOrALinkAtAProbedPathIsNeverOpened) {
    const auto fifo = dir / "libssl.so.3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader opens
        released = true;
        if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_OBJECT, std::vector<std::string>{fifo.string()}));
    const auto refused = logs.find("Failed to attach SSL uprobe");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].field("err"), "not a regular file");
    EXPECT_EQ(state.probe_count(), 0u);
    const auto deleted = dir / "claude (deleted)";
    fs::create_symlink(fifo, deleted);
    const auto agent = dir / "claude-static";
    fs::copy_file(HV_TEST_CLAUDE_STATIC, agent);
    const auto to_agent = dir / "claude-link";
    fs::create_symlink(agent, to_agent);
    for (const auto& path : {fifo, deleted, to_agent}) {
        auto direct = attach_uprobes_to_binary(state, path.string());
        ASSERT_TRUE(direct) << direct.error().to_string();
        EXPECT_EQ(*direct, 0u) << path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(released) << "the daemon opened the FIFO";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    fs::remove(deleted);
    fs::copy_file(agent, deleted);
    EXPECT_EQ(attach(deleted.string()), 8u);
}

TEST_F(CaptureKernelTest, AFileWithoutTlsIsNotProbed) {
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_OBJECT, std::vector<std::string>{}));
    const auto plain = dir / "claude-plain";
    fs::copy_file("/bin/true", plain);
    EXPECT_EQ(attach(plain.string()), 0u);
    EXPECT_EQ(attach(plain.string()), 0u);
    EXPECT_FALSE(logs.contains("SSL detected in binary"));
    EXPECT_EQ(state.probe_count(), 0u);
    // A path that is gone (the executable was deleted): nothing to probe.
    EXPECT_EQ(attach((dir / "gone").string()), 0u);
}

TEST_F(CaptureKernelTest, ObjectWithoutTheRingBuffer) {
    const auto r = start_with(HV_TEST_SSLSNIFF_NO_EVENTS, std::vector<std::string>{kKernelLibssl});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ssl_events ring buffer map not found in sslsniff.bpf.o");
    EXPECT_EQ(logs.find("Attached SSL uprobe").size(), 8u);  // attached, then released with the object
    EXPECT_EQ(state.probe_count(), 0u);
    EXPECT_FALSE(state.bpf());
    auto attached = rt.run(attach_uprobes_to_binary_path(state, HV_TEST_CLAUDE_STATIC));
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().to_string(), "SSL sniff not initialized");
    auto direct = attach_uprobes_to_binary(state, HV_TEST_CLAUDE_STATIC);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().to_string(), "SSL sniff not initialized (SHARED_BPF)");
}

TEST_F(CaptureKernelTest, ObjectWithoutTheConfigMap) {
    ASSERT_TRUE(start_with(HV_TEST_SSLSNIFF_NO_CONFIG, std::vector<std::string>{kKernelLibssl, kKernelLibssl}));
    EXPECT_FALSE(logs.contains("SSL sniff: trace-all mode enabled"));
    EXPECT_FALSE(logs.contains("Failed to access ssl_config map"));
    EXPECT_EQ(state.probe_count(), 16u);  // the same library twice: eight probes each
}

TEST_F(CaptureKernelTest, TheObjectPathIsUsedAsItIs) {
    const auto missing = (dir / "nowhere" / "sslsniff.bpf.o").string();
    auto r = start_with(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "sslsniff.bpf.o not found at " + missing + " — SSL interception disabled");
    r = start_with(" " + std::string(HV_TEST_SSLSNIFF_OBJECT));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "sslsniff.bpf.o not found at  " + std::string(HV_TEST_SSLSNIFF_OBJECT) + " — SSL interception disabled");
    const auto junk = dir.write("junk.bpf.o", "not an object");
    r = start_with(junk.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to load sslsniff.bpf.o");
}

TEST_F(CaptureKernelTest, RefusedWithoutRoot) {
    const int code = test::run_as_nobody([this] {
        boost::asio::io_context io;
        test::EnvGuard path("HALVORIN_SSLSNIFF_PATH", "/nonexistent");
        StartInputs in;
        auto f = boost::asio::co_spawn(io, start(state, std::move(in)), boost::asio::use_future);
        io.run();
        auto r = f.get();
        return !r && r.error().to_string() == "SSL sniff requires root" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace hv::ssl_sniff
