// The crash reporter: scrubbing, the hook in forked children (tasks, threads, fatal signals, the
// opt-in flag, a queue directory that is a planted link or someone else's), the upload pass
// against an HTTPS stub, and the crash-report listing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/routes/crash_reports.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/report.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::crash_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::StubReply;
using test::StubServer;

const std::regex kUuidJson("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json");

std::vector<fs::path> json_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
}

std::string valid_report_text(const std::string& id) {
    CrashReport r{id, "0.1.0", "linux-x86_64", "boom at a.cpp:1:2", "0: main", "2026-01-02T03:04:05+00:00"};
    return pretty_text(r);
}

// ---------------------------------------------------------------------------------------------
// Scrubbing

TEST(CrashScrub, PanicText) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"key 'sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789'", "key <49 bytes>"},
        {"open \"/home/ann/.ssh/id_ed25519\" failed", "open <25 bytes> failed"},
        {"cmd `rm -rf x` and 'a'", "cmd <8 bytes> and <1 bytes>"},
        {"unclosed 'quote", "unclosed 'quote"},
        {"token ghp_abcdefghijklmnopqrstuvwxyz0123456789 leaked", "token ghp_**** leaked"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_panic_text(c.in), c.out) << c.in;
    EXPECT_EQ(scrub_panic_text(std::string(300, 'a') + " tail").size(), 256u);
    // A cut never splits a character.
    const std::string cut = scrub_panic_text(std::string(255, 'a') + "\xC3\xA9");
    EXPECT_EQ(cut, std::string(255, 'a'));
}

TEST(CrashScrub, BacktraceLines) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"   3: halvorin_daemon::crash::boom", "3: halvorin_daemon::crash::boom"},
        {"             at /home/ann/src/halvorin/daemon/src/x.cpp:12", "halvorin/daemon/src/x.cpp:12"},
        {"   4: std::thread::_State_impl::_M_run", "   4: std::thread::_State_impl::_M_run"},
        {"    at /usr/include/c++/12/bits/std_thread.h:253", "    at std_thread.h:253"},
        {"x: /home/ann/halvorin-x", "halvorin-x"},
        {"5: f(/a/b/c.so) /d/e", "5: f(c.so) e"},
        {"line\r", "line"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_backtrace(c.in), c.out) << c.in;

    std::string many;
    for (int i = 0; i < 250; ++i) many += std::to_string(i) + ": f\n";
    const std::string kept = scrub_backtrace(many);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 99);
    EXPECT_EQ(scrub_backtrace(std::string(600, 'x')).size(), 512u);
}

TEST(CrashReportFile, ReadingAndNames) {
    const std::string text = valid_report_text("11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(text.find('\n'), 1u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 10), "{\n  \"id\": ");
    auto r = read_report(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(compact_text(*r),
              R"({"id":"11111111-2222-4333-8444-555555555555","version":"0.1.0","platform":"linux-x86_64",)"
              R"("panic_message":"boom at a.cpp:1:2","backtrace":"0: main","timestamp":"2026-01-02T03:04:05+00:00"})");
    EXPECT_TRUE(read_report(R"({"id":"a","version":"b","platform":"c","panic_message":"d","backtrace":"e","timestamp":"f","x":1})"));
    EXPECT_FALSE(read_report(R"({"id":"a","version":"b","platform":"c","panic_message":"d","backtrace":"e"})"));
    EXPECT_FALSE(read_report("garbage"));
    EXPECT_FALSE(read_report("{\"id\":\"\xff\"}"));

    struct Name {
        const char* name;
        bool json;
    } names[] = {{"a.json", true}, {".json", false}, {"a.JSON", false}, {"a.json.bak", false}, {"json", false}, {"..json", true}};
    for (const auto& n : names) EXPECT_EQ(has_json_extension(n.name), n.json) << n.name;
    EXPECT_EQ(location_text("/home/ann/src/crash_test.cpp", 12, 5), "crash_test.cpp:12:5");
    EXPECT_EQ(location_text("main.cpp", 1, 2), "main.cpp:1:2");
}

// ---------------------------------------------------------------------------------------------
// The hook in forked children

constexpr int kBoomLine = __LINE__ + 2;
async::Task<void> boom_task() {
    HV_PANIC("boom");
    co_return;
}

async::Task<void> secret_task() {
    throw std::runtime_error("key 'sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789'");
    co_return;
}

bool wait_for_file(const fs::path& dir, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!json_files(dir).empty()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Runs `body` in a forked child whose crash reporter is installed (enabled or not); the wait status.
int run_child(bool enabled, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit none {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        auto reporter = CrashReporter::with_endpoint(true, std::string("https://127.0.0.1:9/crash"));
        reporter->set_enabled(enabled);
        CrashReporter::install_panic_hook(reporter);
        ::_exit(body());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
}

class CrashHookTest : public ::testing::Test {
protected:
    fs::path queue() const { return CrashReporter(false, "").queue_dir(); }
    ordered_json only_report() const {
        auto files = json_files(queue());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        EXPECT_TRUE(std::regex_match(files[0].filename().string(), kUuidJson)) << files[0];
        EXPECT_EQ(test::mode_of(files[0]), 0600u);
        return ordered_json::parse(test::read_file(files[0]));
    }
    test::TempRoot root_;
};

TEST_F(CrashHookTest, PanicInATaskIsReportedAndTheProcessRunsOn) {
    const int st = run_child(true, [&] {
        auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
        async::spawn((*rt)->executor(), boom_task(), "boom");
        return wait_for_file(queue(), 10s) ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    const auto r = only_report();
    ASSERT_TRUE(r.is_object());
    std::smatch m;
    const std::string msg = r["panic_message"];
    ASSERT_TRUE(std::regex_match(msg, m, std::regex("boom at crash_test\\.cpp:(\\d+):(\\d+)"))) << msg;
    EXPECT_EQ(std::stoi(m[1]), kBoomLine);
    EXPECT_GT(std::stoi(m[2]), 0);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "platform", "panic_message", "backtrace", "timestamp"}));
    EXPECT_EQ(r["version"], "0.1.0");
    EXPECT_EQ(r["platform"], "linux-x86_64");
    EXPECT_TRUE(r["timestamp"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(r["backtrace"].get<std::string>().substr(0, 3), "0: ");
    EXPECT_EQ(fs::path(json_files(queue())[0]).stem().string(), r["id"]);
}

TEST_F(CrashHookTest, QuotedSecretInAnExceptionIsNotKept) {
    const int st = run_child(true, [&] {
        auto rt = async::Runtime::build(async::Runtime::Options{1, 1});
        async::spawn((*rt)->executor(), secret_task(), "secret");
        return wait_for_file(queue(), 10s) ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto r = only_report();
    EXPECT_EQ(r["panic_message"], "key <49 bytes> at unknown:0:0");
    EXPECT_EQ(test::read_file(json_files(queue())[0]).find("sk-ant"), std::string::npos);
}

TEST_F(CrashHookTest, ThreadExceptionWritesOneReportThenAborts) {
    const int st = run_child(true, [] {
        std::thread([] { throw std::runtime_error("thread fault"); }).join();
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    EXPECT_EQ(only_report()["panic_message"], "thread fault at unknown:0:0");
}

TEST_F(CrashHookTest, NullWriteIsReportedFromTheSignalHandlerAndListed) {
    const int st = run_child(true, [] {
        volatile int* volatile p = nullptr;
        *p = 42;
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    const auto r = only_report();
    EXPECT_EQ(r["panic_message"], "fatal signal SIGSEGV at unknown:0:0");
    EXPECT_TRUE(std::regex_search(r["backtrace"].get<std::string>(), std::regex("^0: (test_crash_report\\+)?0x[0-9a-f]+")))
        << r["backtrace"];
    EXPECT_TRUE(std::regex_match(r["id"].get<std::string>() + ".json", kUuidJson));

    const int fd = ::open(queue().c_str(), O_RDONLY | O_DIRECTORY);
    const auto listed = api::routes::queued_crash_reports(fd);
    ::close(fd);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].panic_message, "fatal signal SIGSEGV at unknown:0:0");
    // Nothing half-written is left beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(queue())) entries += e.path().filename() != "" ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

TEST_F(CrashHookTest, FlagOffCapturesNothing) {
    const int st = run_child(false, [] {
        volatile int* volatile p = nullptr;
        *p = 42;
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_TRUE(json_files(queue()).empty());
    EXPECT_EQ(test::mode_of(queue()), 0700u);
}

TEST_F(CrashHookTest, NothingIsWrittenWhileFiftyWait) {
    fs::create_directories(queue());
    ::chmod(queue().c_str(), 0700);
    for (int i = 0; i < 50; ++i) test::write_file(queue() / (std::to_string(i) + ".json"), valid_report_text("x"));
    const int st = run_child(true, [] {
        volatile int* volatile p = nullptr;
        *p = 42;
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(json_files(queue()).size(), 50u);
}

TEST(CrashHookSetup, EndpointWithoutHttpsDisablesWithTheLogLines) {
    test::TempRoot root;
    const int st = run_child(true, [] {
        log::Capture cap(true);
        auto r = CrashReporter::with_endpoint(true, std::string("http://example.test/crash"));
        if (r->enabled()) return 3;
        // run_child's own reporter holds the hook: a second install does nothing.
        std::vector<std::string> got;
        for (const auto& rec : cap.records()) got.push_back(rec.message + "|" + (rec.field("url") ? *rec.field("url") : ""));
        return got == std::vector<std::string>{"Crash report endpoint must be HTTPS — disabling crash reporting|http://example.test/crash"}
                   ? 0
                   : 4;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    // The install of a reporter refused that way: the INFO line; silent when the config is off.
    const pid_t pid = ::fork();
    if (pid == 0) {
        log::Capture cap(true);
        auto r = CrashReporter::with_endpoint(true, std::string("http://example.test/crash"));
        CrashReporter::install_panic_hook(r);
        auto msgs = cap.records();
        ::_exit(msgs.size() == 2 && msgs[1].message == "Crash reporting disabled (opt-in via config)" ? 0 : 5);
    }
    int st2 = 0;
    ::waitpid(pid, &st2, 0);
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
    const pid_t pid3 = ::fork();
    if (pid3 == 0) {
        log::Capture cap(true);
        CrashReporter::install_panic_hook(CrashReporter::with_endpoint(false, std::nullopt));
        ::_exit(cap.records().empty() ? 0 : 6);
    }
    int st3 = 0;
    ::waitpid(pid3, &st3, 0);
    EXPECT_TRUE(WIFEXITED(st3) && WEXITSTATUS(st3) == 0) << st3;
}

// As uid 65534 the queue lives under TMPDIR: a planted link or a directory of another user there
// is refused with the WARN line and no hook; a fresh one is made 0700 and used.
TEST(CrashHookSetup, QueueUnderTmpdirAsNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    struct Case {
        const char* name;
        int setup;  // 0 fresh, 1 planted link, 2 foreign directory
    } cases[] = {{"fresh", 0}, {"link", 1}, {"foreign", 2}};
    for (const auto& c : cases) {
        test::TempDir tmp("hv-crash-nobody");
        ::chmod(tmp.path().c_str(), 01777);
        const fs::path q = tmp.path() / "halvorin-crash-reports";
        test::TempDir elsewhere("hv-crash-elsewhere");
        ::chmod(elsewhere.path().c_str(), 0777);
        if (c.setup == 1) fs::create_directory_symlink(elsewhere.path(), q);
        if (c.setup == 2) fs::create_directory(q);
        const int rc = test::run_as_nobody([&] {
            ::setenv("TMPDIR", tmp.path().c_str(), 1);
            ::unsetenv("HALVORIN_TEST_ROOT");
            log::Capture cap(true);
            auto r = CrashReporter::with_endpoint(true, std::string("https://127.0.0.1:9/crash"));
            CrashReporter::install_panic_hook(r);
            const bool warned = cap.contains("Failed to create crash report queue dir");
            if (c.setup != 0) return warned ? 0 : 10;
            if (warned) return 11;
            std::thread([] { throw std::runtime_error("x"); }).detach();
            for (;;) ::pause();
        });
        if (c.setup == 0) {
            // The child ends by SIGABRT: run_as_nobody answers -1 for a signal.
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(json_files(q).size(), 1u) << c.name;
            struct stat st {};
            ASSERT_EQ(::lstat(q.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_TRUE(json_files(elsewhere.path()).empty()) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The upload pass

class CrashUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = async::Runtime::build(async::Runtime::Options{2, 1});
        ASSERT_TRUE(built);
        rt_ = std::move(*built);
        log::set_filter("info,halvorin_daemon::crash_report=debug");
        fs::create_directories(queue());
        ::chmod(queue().c_str(), 0700);
    }
    void TearDown() override {
        log::set_filter("info");
        if (rt_) rt_->shutdown(2s);
    }
    std::shared_ptr<CrashReporter> reporter(std::chrono::milliseconds timeout = 15s, std::string url = "") {
        CrashReporter::Options o;
        o.ca_file = stub_.ca()->cert_file();
        o.post_timeout = timeout;
        o.blocking = rt_->blocking_executor();
        return CrashReporter::with_endpoint(true, url.empty() ? stub_.url("/v1/crash") : url, std::move(o));
    }
    void pass(std::shared_ptr<CrashReporter> r) {
        boost::asio::co_spawn(rt_->executor(), CrashReporter::send_queued(std::move(r)), boost::asio::use_future).get();
    }
    fs::path queue() const { return CrashReporter(false, "").queue_dir(); }
    fs::path put(const std::string& name, const std::string& text) const {
        test::write_file(queue() / name, text);
        return queue() / name;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : cap_.records())
            if (r.target == "halvorin_daemon::crash_report") out.push_back(r.message);
        return out;
    }

    test::TempRoot root_;
    std::unique_ptr<async::Runtime> rt_;
    StubServer stub_{StubServer::Options{.tls = true}};
    log::Capture cap_{true};
};

TEST_F(CrashUploadTest, ValidReportIsSentCompactGarbageDeletedOthersUntouched) {
    stub_.on("POST", "/v1/crash", StubReply{.status = 201});
    const auto valid = put("11111111-2222-4333-8444-555555555555.json", valid_report_text("11111111-2222-4333-8444-555555555555"));
    const auto garbage = put("garbage.json", "{not json");
    const auto other = put("notes.txt", "keep me");
    pass(reporter());
    const auto reqs = stub_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/crash");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_EQ(reqs[0].body,
              R"({"id":"11111111-2222-4333-8444-555555555555","version":"0.1.0","platform":"linux-x86_64",)"
              R"("panic_message":"boom at a.cpp:1:2","backtrace":"0: main","timestamp":"2026-01-02T03:04:05+00:00"})");
    EXPECT_FALSE(fs::exists(valid));
    EXPECT_FALSE(fs::exists(garbage));
    EXPECT_EQ(test::read_file(other), "keep me");
}

TEST_F(CrashUploadTest, OtherStatusesKeepTheFileAndGoOn) {
    for (unsigned status : {500u, 302u, 404u}) {
        stub_.clear_requests();
        cap_.clear();
        stub_.on("POST", "/v1/crash", StubReply{.status = status, .headers = {{"Location", "https://127.0.0.1:1/x"}}});
        const auto a = put("a.json", valid_report_text("a"));
        const auto b = put("b.json", valid_report_text("b"));
        pass(reporter());
        EXPECT_EQ(stub_.request_count(), 2u) << status;
        EXPECT_TRUE(fs::exists(a) && fs::exists(b)) << status;
        const auto lines = cap_.find("Crash report endpoint returned non-success");
        ASSERT_EQ(lines.size(), 2u) << status;
        EXPECT_EQ(lines[0].level, log::Level::Debug);
        EXPECT_EQ(*lines[0].field("status"), std::to_string(status));
    }
}

TEST_F(CrashUploadTest, TransportFailureEndsThePassAndDeletesNothing) {
    const auto a = put("a.json", valid_report_text("a"));
    const auto b = put("b.json", valid_report_text("b"));
    std::uint16_t closed = 0;
    {
        StubServer gone(StubServer::Options{.tls = true});
        closed = gone.port();
    }
    pass(reporter(15s, "https://127.0.0.1:" + std::to_string(closed) + "/v1/crash"));
    EXPECT_EQ(messages(), std::vector<std::string>{"Failed to send crash report"});
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
}

TEST_F(CrashUploadTest, StalledEndpointTimesOut) {
    stub_.on("POST", "/v1/crash", StubReply{.never = true});
    const auto a = put("a.json", valid_report_text("a"));
    pass(reporter(300ms));
    EXPECT_EQ(messages(), std::vector<std::string>{"Failed to send crash report"});
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(CrashUploadTest, AtMostFiftyEntriesPerPass) {
    stub_.on("POST", "/v1/crash", StubReply{.status = 200});
    for (int i = 0; i < 60; ++i) put(std::to_string(i) + ".json", valid_report_text(std::to_string(i)));
    pass(reporter());
    EXPECT_EQ(stub_.request_count(), 50u);
    EXPECT_EQ(json_files(queue()).size(), 10u);
}

TEST_F(CrashUploadTest, BadEntriesAreBoundedAndOnlyOwnRegularFilesDeleted) {
    stub_.on("POST", "/v1/crash", StubReply{.status = 200});
    const auto big = put("big.json", std::string(10 << 20, '{'));
    const auto bytes = put("bytes.json", "{\"id\":\"\xff\xfe\"}");
    test::TempDir outside("hv-crash-outside");
    const auto target = outside.write("target.json", valid_report_text("t"));
    fs::create_symlink(target, queue() / "link.json");
    ASSERT_EQ(::mkfifo((queue() / "fifo.json").c_str(), 0600), 0);
    pass(reporter());
    EXPECT_EQ(stub_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(big));
    EXPECT_FALSE(fs::exists(bytes));
    EXPECT_TRUE(fs::is_symlink(queue() / "link.json"));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(queue() / "fifo.json"));
}

TEST_F(CrashUploadTest, NothingSentWhenOffOrNotHttpsOrNoQueue) {
    stub_.on("POST", "/v1/crash", StubReply{.status = 200});
    const auto a = put("a.json", valid_report_text("a"));
    auto off = reporter();
    off->set_enabled(false);
    pass(off);
    // Switched on at run time for a plain-HTTP endpoint: still nothing leaves.
    StubServer plain;
    plain.on("POST", "/v1/crash", StubReply{.status = 200});
    auto http = CrashReporter::with_endpoint(false, plain.url("/v1/crash"));
    http->set_enabled(true);
    pass(http);
    EXPECT_EQ(stub_.request_count() + plain.request_count(), 0u);
    EXPECT_TRUE(fs::exists(a));
    fs::remove_all(queue());
    pass(reporter());
    EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------------------------------------
// The crash-report listing

TEST(CrashReportListing, FiftyPlacesOnJsonEntriesOnly) {
    test::TempDir dir("hv-crash-list");
    for (int i = 0; i < 60; ++i) dir.write(std::to_string(i) + ".json", valid_report_text(std::to_string(i)));
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(api::routes::queued_crash_reports(fd).size(), 50u);
    ::close(fd);
    EXPECT_EQ(json_files(dir.path()).size(), 60u);
    EXPECT_TRUE(api::routes::queued_crash_reports(-1).empty());

    test::TempDir mixed("hv-crash-mixed");
    mixed.write("ok.json", valid_report_text("ok"));
    mixed.write("garbage.json", "nope");
    for (const char* name : {".json", "a.JSON", "a.json.bak", "a.txt"}) mixed.write(name, valid_report_text(name));
    const int mfd = ::open(mixed.path().c_str(), O_RDONLY | O_DIRECTORY);
    const auto got = api::routes::queued_crash_reports(mfd);
    ::close(mfd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "ok");
    EXPECT_TRUE(fs::exists(mixed / "garbage.json"));
}

}  // namespace
}  // namespace hv::crash_report
