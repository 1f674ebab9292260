// The real halvorin-daemon under the ordinary use that once crashed it: sessions and posted events
// over HTTP interleaved with event reads over the local socket, by one client and by several at
// once; and its resident memory after events of many different processes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/daemon_test.hpp"
#include "support/http_client.hpp"

using namespace hv;
using hv::test::ApiDaemon;

namespace {

class DaemonLoad : public test::ApiDaemonTest {
protected:
    // One round: a session, four events of it, one socket read of the newest events. An empty
    // text when it went through, else what failed.
    std::string round(test::HttpClient& http, int round_no) {
        auto s = http.request("POST", "/api/v1/sessions", d_.auth_headers(), R"({"actor":"u"})");
        if (!s || s->status != 201) return "create session: " + (s ? s->body : s.error().to_string());
        const std::string id = json::Value::parse(s->body)["id"].get<std::string>();
        for (int pid = 5; pid <= 8; ++pid) {
            auto e = http.request("POST", "/api/v1/sessions/" + id + "/events", d_.auth_headers(),
                                  R"({"process":"p","target":"t","allowed":true,"pid":)" + std::to_string(pid) + "}");
            if (!e || e->status != 201) return "post event: " + (e ? e->body : e.error().to_string());
        }
        const std::string reply = d_.ask("{\"type\":\"get_events\",\"limit\":50}\n");
        if (reply.rfind(R"({"type":"events","payload":[)", 0) != 0 || reply.back() != '\n')
            return "get_events in round " + std::to_string(round_no) + ": " + reply.substr(0, 200);
        const auto events = json::Value::parse(reply)["payload"];
        const size_t want = std::min<size_t>(50, 4u * static_cast<size_t>(round_no + 1));
        if (events.size() < want) return "get_events gave " + std::to_string(events.size()) + " events";
        return {};
    }
};

TEST_F(DaemonLoad, PostedEventsAndSocketReadsFor200Rounds) {
    test::HttpClient http(d_.port());
    for (int i = 0; i < 200; ++i) {
        const std::string failed = round(http, i);
        ASSERT_EQ(failed, "") << "round " << i << ", daemon " << d_.exit_text() << "\n" << d_.log();
    }
    EXPECT_TRUE(d_.alive()) << d_.exit_text() << "\n" << d_.log();
    EXPECT_EQ(d_.ask("{\"type\":\"get_status\"}\n"), "{\"type\":\"status\",\"payload\":{\"status\":\"running\"}}\n");
}

TEST_F(DaemonLoad, FourClientsAtOnceFor200RoundsEach) {
    std::vector<std::string> failures(4);
    std::vector<std::thread> clients;
    for (size_t c = 0; c < failures.size(); ++c) {
        clients.emplace_back([&, c] {
            test::HttpClient http(d_.port());
            for (int i = 0; i < 200 && failures[c].empty(); ++i) failures[c] = round(http, i);
        });
    }
    for (auto& t : clients) t.join();
    for (size_t c = 0; c < failures.size(); ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_TRUE(d_.alive()) << d_.exit_text() << "\n" << d_.log();
    EXPECT_EQ(d_.ask("{\"type\":\"get_status\"}\n"), "{\"type\":\"status\",\"payload\":{\"status\":\"running\"}}\n");
}

// 10,000 events of 10,000 different pids (in 8 sessions, posted by 8 clients) keep the resident
// set under 256 MiB: the timeline's rings are bounded as a whole.
TEST_F(DaemonLoad, TenThousandPidsStayUnderTheMemoryBound) {
    constexpr int kClients = 8;
    constexpr int kPerClient = 1250;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            test::HttpClient http(d_.port());
            auto s = http.request("POST", "/api/v1/sessions", d_.auth_headers(), R"({"actor":"u"})");
            if (!s || s->status != 201) {
                failures[c] = "create session";
                return;
            }
            const std::string id = json::Value::parse(s->body)["id"].get<std::string>();
            for (int i = 0; i < kPerClient; ++i) {
                const int pid = 100000 + c * kPerClient + i;
                auto e = http.request("POST", "/api/v1/sessions/" + id + "/events", d_.auth_headers(),
                                      R"({"process":"agent","target":"/home/dev/file)" + std::to_string(pid) +
                                          R"(.txt","allowed":true,"pid":)" + std::to_string(pid) + "}");
                if (!e || e->status != 201) {
                    failures[c] = "post event " + std::to_string(i) + ": " + (e ? e->body : e.error().to_string());
                    return;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) ASSERT_EQ(failures[c], "") << "client " << c << "\n" << d_.log();
    const auto rss = d_.rss_kib();
    ASSERT_TRUE(rss);
    std::printf("daemon VmRSS after 10000 events of 10000 pids: %lu KiB\n", static_cast<unsigned long>(*rss));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory, red zones and the freed-memory quarantine are not the daemon's own.
    GTEST_SKIP() << "a sanitizer build's resident memory says nothing about the daemon's bound";
#else
    EXPECT_LT(*rss, 256u * 1024u);
#endif
}

}  // namespace
