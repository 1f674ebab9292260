// The crash-report switch over HTTP against the installed panic hook: a refused opt-in leaves a
// panic unrecorded, a true one records it; switching on in a run that has not uploaded starts
// that run's one upload pass, over HTTPS only.
#include <gtest/gtest.h>

#include "api/state.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/report.hpp"
#include "support/api/api_server.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

std::size_t json_files(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".json") ++n;
    return n;
}

std::string opt_in(ApiServer& api, std::string_view body) {
    auto r = api.post("/api/v1/crash-report/opt-in", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::Value::parse(r.body)["message"].get<std::string>();
}

// The hook is process-wide and installed once: this binary's only installation.
TEST(CrashOptIn, PanicRecordedOnlyAfterATrueOptIn) {
    TempRoot root(false, "hv-crash-opt-in");
    auto reporter = std::make_shared<crash_report::CrashReporter>(false, "https://127.0.0.1:1/v1/crash");
    crash_report::CrashReporter::install_panic_hook(reporter);
    ASSERT_TRUE(fs::is_directory(reporter->queue_dir()));
    ApiServer::Options o;
    o.prepare = [reporter](api::ApiState& s) { s.crash_reporter = reporter; };
    ApiServer api(std::move(o));

    auto panic_now = [] { panic::report_task_panic(std::make_exception_ptr(Panic("worker fault"))); };
    EXPECT_EQ(opt_in(api, R"({"enabled":"yes"})"), "Crash reporting disabled");
    panic_now();
    EXPECT_EQ(json_files(reporter->queue_dir()), 0u);

    EXPECT_EQ(opt_in(api, R"({"enabled":true})"), "Crash reporting enabled");
    panic_now();
    EXPECT_EQ(json_files(reporter->queue_dir()), 1u);
    auto listed = json::Value::parse(api.get("/api/v1/crash-reports").body);
    EXPECT_EQ(listed["queued"], 1);
    EXPECT_TRUE(listed["reports"][0]["panic_message"].get<std::string>().starts_with("worker fault at "));

    reporter->set_enabled(false);
}

TEST(CrashOptIn, TrueStartsThisRunsOneUploadPass) {
    TempRoot root(false, "hv-crash-upload");
    StubServer::Options so;
    so.tls = true;
    StubServer stub(so);
    StubReply ok;
    ok.status = 200;
    stub.on("POST", "/v1/crash", ok);
    crash_report::CrashReporter::Options ro;
    ro.ca_file = stub.ca()->cert_file();
    auto reporter = std::make_shared<crash_report::CrashReporter>(false, stub.url("/v1/crash"), ro);
    fs::create_directories(reporter->queue_dir());
    const auto report = crash_report::make_report("boom", "a.cpp:1:1", "0: halvorin::run");
    write_file(reporter->queue_dir() / (report.id + ".json"), crash_report::pretty_text(report));

    ApiServer::Options o;
    o.prepare = [reporter](api::ApiState& s) { s.crash_reporter = reporter; };
    ApiServer api(std::move(o));
    EXPECT_EQ(opt_in(api, R"({"enabled":true})"), "Crash reporting enabled");
    ASSERT_TRUE(stub.wait_for_requests(1));
    EXPECT_EQ(json::Value::parse(stub.requests()[0].body)["id"], report.id);

    // A second report and a second opt-in: the run's pass has been taken.
    const auto later = crash_report::make_report("again", "a.cpp:2:1", "0: halvorin::run");
    write_file(reporter->queue_dir() / (later.id + ".json"), crash_report::pretty_text(later));
    EXPECT_EQ(opt_in(api, R"({"enabled":false})"), "Crash reporting disabled");
    EXPECT_EQ(opt_in(api, R"({"enabled":true})"), "Crash reporting enabled");
    EXPECT_FALSE(stub.wait_for_requests(2, std::chrono::milliseconds(300)));
    EXPECT_FALSE(reporter->claim_upload());
    reporter->set_enabled(false);
}

TEST(CrashOptIn, PlainHttpEndpointGetsNoPass) {
    TempRoot root(false, "hv-crash-http");
    StubServer stub;
    auto reporter = std::make_shared<crash_report::CrashReporter>(false, stub.url("/v1/crash"));
    fs::create_directories(reporter->queue_dir());
    const auto report = crash_report::make_report("boom", "a.cpp:1:1", "0: halvorin::run");
    write_file(reporter->queue_dir() / (report.id + ".json"), crash_report::pretty_text(report));
    ApiServer::Options o;
    o.prepare = [reporter](api::ApiState& s) { s.crash_reporter = reporter; };
    ApiServer api(std::move(o));
    EXPECT_EQ(opt_in(api, R"({"enabled":true})"), "Crash reporting enabled");
    EXPECT_FALSE(stub.wait_for_requests(1, std::chrono::milliseconds(300)));
    EXPECT_TRUE(reporter->claim_upload());  // not taken
    reporter->set_enabled(false);
}

}  // namespace
}  // namespace hv::test
