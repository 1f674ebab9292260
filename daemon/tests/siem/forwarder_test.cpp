// The SIEM forwarder against real loopback receivers: UDP sockets on 127.0.0.1 and ::1, and the
// HTTP(S) stub server standing in for Splunk, Elasticsearch and Azure Log Analytics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/vendor.hpp"
#include "siem/siem.hpp"
#include "support/net.hpp"
#include "support/stub_server.hpp"
#include "support/syslog_receiver.hpp"

namespace hv::siem {
namespace {

using namespace std::chrono_literals;
using config::SiemConfig;
using config::SiemTarget;
using test::StubReply;
using test::StubServer;
using test::UdpReceiver;

SiemTarget syslog_target(std::string host, uint16_t port) { return {SiemTarget::Syslog{std::move(host), port, 16}}; }
SiemTarget splunk_target(std::string url, std::optional<std::string> index = std::nullopt) {
    return {SiemTarget::Splunk{std::move(url), "tok", std::move(index)}};
}
SiemTarget elastic_target(std::string url, std::optional<std::string> key = std::nullopt) {
    return {SiemTarget::Elasticsearch{std::move(url), "halvorin-events", std::move(key)}};
}
SiemTarget sentinel_target() { return {SiemTarget::Sentinel{"ws-1234", "c2VjcmV0LWtleQ==", "HalvorinEvents"}}; }

SiemConfig config_of(std::vector<SiemTarget> targets) {
    SiemConfig c;
    c.enabled = !targets.empty();
    c.targets = std::move(targets);
    return c;
}

SecurityEvent sample_event(bool allowed) {
    SecurityEvent e;
    e.id = "evt-1";
    e.kind = EventKind::FileOpen;
    e.pid = 42;
    e.process = "claude";
    e.target = "/home/u/.ssh/id_rsa";
    e.allowed = allowed;
    e.timestamp = time::from_unix_seconds(1'740'824'400);
    return e;
}

nlohmann::ordered_json sample_threat() { return {{"kind", "attack_chain"}, {"score", 91}, {"pid", 42}}; }

class SiemTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = async::Runtime::build(async::Runtime::Options{2, 1});
        ASSERT_TRUE(built);
        rt_ = std::move(*built);
    }
    void TearDown() override {
        config::vendor::set_sentinel_url_override(std::nullopt);
        if (rt_) rt_->shutdown(2s);
    }

    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }
    void run(async::Task<void> task) {
        boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

    std::shared_ptr<SiemForwarder> make(SiemConfig cfg, SiemForwarder::Options o = {}) {
        return SiemForwarder::create(rt_->executor(), std::move(cfg), std::move(o));
    }

    static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::unique_ptr<async::Runtime> rt_;
};

TEST(SiemFormats, HmacMatchesRfc4231Vectors) {
    struct Case {
        std::string key, data, tag;
    };
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
        {"Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "dz6pHjaADkaFTbjr0JGBpylZCYs++MEi2WNVFM7VZf4="},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "glWKOJpEPA6kzIGYmfIIOoXw+qPlePgHei4/9GcpZls="},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q="},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "mwn/pxuUL8snY1+81bDpRL/cY2RPBxOTin9RU1w6NeI="},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_base64(c.key, c.data), c.tag) << c.data;
}

TEST(SiemFormats, Base64DecodeIsLenient) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"SGVsbG8=", "Hello"},
        {"SGVs bG8=\n", "Hello"},
        {"S G\tV\r\nsbG8=", "Hello"},
        {"SGVs\xc2\xa0" "bG8=", "Hello"},  // no-break space
        {"SGVsbA==", "Hell"},
        {"SGVsbG8", "Hel"},     // trailing group of three ignored
        {"SGVsbG", "Hel"},
        {"SGVs!G8=", "Hel"},    // stops at the bad group
        {"=GVsbG8=", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
}

TEST(SiemFormats, DefaultLimits) {
    SiemForwarder::Options o;
    EXPECT_EQ(o.request_timeout, 10s);
    EXPECT_EQ(o.connect_timeout, 5s);
    EXPECT_EQ(o.queue_capacity, 4096u);
    EXPECT_EQ(o.max_in_flight, 8u);
}

TEST_F(SiemTest, SyslogDatagramsCarryPriorityHeaderAndJson) {
    UdpReceiver rx(false);
    ASSERT_TRUE(rx.ok());
    auto fw = make(config_of({syslog_target("127.0.0.1", rx.port())}));

    run(fw->forward_threat(sample_threat()));
    const std::string threat = rx.receive();
    const std::regex header(R"(<131>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00 halvorin-daemon - - - - )");
    EXPECT_TRUE(std::regex_search(threat, header, std::regex_constants::match_continuous)) << threat;
    EXPECT_TRUE(threat.ends_with(" halvorin-daemon - - - - {\"kind\":\"attack_chain\",\"score\":91,\"pid\":42}")) << threat;
    std::string why;
    EXPECT_TRUE(test::parse_rfc5424(threat, &why)) << why << ": " << threat;

    fw->forward_event(sample_event(true));
    const std::string allowed = rx.receive();
    EXPECT_TRUE(allowed.starts_with("<133>1 ")) << allowed;
    EXPECT_TRUE(allowed.ends_with(" halvorin-daemon - - - - " + sample_event(true).to_json())) << allowed;
    EXPECT_EQ(allowed.find('\n'), std::string::npos);

    fw->forward_event(sample_event(false));
    EXPECT_TRUE(rx.receive().starts_with("<131>1 "));
}

// What a syslog receiver stores is RFC 5424 whatever the clock reads: at most six fraction
// digits, "-" for the structured data, then the JSON.
TEST(SiemFormats, SyslogDatagramIsRfc5424) {
    const struct Case {
        int64_t nanos;
        const char* time;
    } cases[] = {
        {1'740'824'400'123'456'789, "2025-03-01T10:20:00.123456+00:00"},
        {1'740'824'400'000'000'001, "2025-03-01T10:20:00+00:00"},
        {1'740'824'400'250'000'000, "2025-03-01T10:20:00.250+00:00"},
        {1'740'824'400'000'001'999, "2025-03-01T10:20:00.000001+00:00"},
    };
    for (const auto& c : cases) {
        const std::string d = syslog_datagram(133, time::from_unix_nanos(c.nanos), R"({"a":1})");
        EXPECT_EQ(d, std::string("<133>1 ") + c.time + " halvorin-daemon - - - - {\"a\":1}");
        std::string why;
        auto m = test::parse_rfc5424(d, &why);
        ASSERT_TRUE(m) << why << ": " << d;
        EXPECT_EQ(m->structured_data, "-");
        EXPECT_EQ(m->msg, R"({"a":1})");
    }
    // The strict reading refuses what the old header was.
    for (const char* bad : {"<133>1 2025-03-01T10:20:00.123456789+00:00 halvorin-daemon - - - - {}",
                            "<133>1 2025-03-01T10:20:00Z halvorin-daemon - - - {}",
                            "<192>1 2025-03-01T10:20:00Z h - - - -", "<133>1 2025-03-01T10:20:00Z h - - - - \xff"})
        EXPECT_FALSE(test::parse_rfc5424(bad)) << bad;
    EXPECT_TRUE(test::parse_rfc5424("<0>1 - - - - - [id@1 k=\"v\\\"]\"][x@2]"));
}

// A payload that does not fit one datagram is cut to fit, stays valid JSON and says so.
TEST(SiemFormats, FitPayload) {
    auto object = [](const std::string& text) { return *json::parse(text); };
    EXPECT_EQ(fit_payload(R"({"a":"b"})", 100), R"({"a":"b"})");
    const std::string mark = "\u2026";
    struct Case {
        const char* name;
        std::string payload;
        size_t max;
    };
    std::string many = "{";
    for (int i = 0; i < 500; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(100, 'v') + "\"";
    many += "}";
    std::string keys = "{";
    for (int i = 0; i < 2000; ++i) keys += (i ? ",\"" : "\"") + std::string(20, 'k') + std::to_string(i) + "\":1";
    keys += ",\"id\":\"evt-1\",\"kind\":\"file_open\"}";
    const Case cases[] = {
        {"one long text", R"({"id":"e","target":")" + std::string(70000, 't') + R"(","pid":4})", 8000},
        {"controls that escape six-fold", R"({"target":")" + std::string(5000, '\x01') + R"("})", 4000},
        {"many texts", many, 8000},
        {"nested", R"({"a":{"b":[")" + std::string(20000, 'x') + R"(",{"c":")" + std::string(20000, 'y') + R"("}]}})", 6000},
        {"not an object", "\"" + std::string(20000, 's') + "\"", 1000},
        {"keys alone too long", keys, 2000},
        {"accents", R"({"t":")" + [] { std::string a; while (a.size() < 30000) a += "\xC3\xA9"; return a; }() + R"("})", 3001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = fit_payload(c.payload, c.max);
        EXPECT_LE(fitted.size(), c.max);
        auto v = json::parse(fitted);
        ASSERT_TRUE(v) << fitted.substr(0, 200);
        ASSERT_TRUE(v->is_object());
        EXPECT_EQ((*v)["truncated"], true);
        EXPECT_TRUE(utf8::is_valid(fitted));
    }
    // The members stay, in their order; only the long text is cut, and as little as needed.
    auto one = object(fit_payload(cases[0].payload, 8000));
    EXPECT_EQ(one["id"], "e");
    EXPECT_EQ(one["pid"], 4);
    EXPECT_TRUE(one["target"].get<std::string>().ends_with(mark));
    EXPECT_GT(one["target"].get<std::string>().size(), 7900u);
    auto keys_only = object(fit_payload(keys, 2000));
    EXPECT_EQ(keys_only, object(R"({"id":"evt-1","kind":"file_open","truncated":true})"));
    EXPECT_EQ(object(fit_payload(cases[4].payload, 1000))["payload"].get<std::string>().substr(0, 3), "sss");
}

// A 70 KB event reaches a syslog receiver as one datagram of at most 8 KiB, valid, marked and
// counted; nothing is dropped.
TEST_F(SiemTest, LargeSyslogItemIsCutToOneValidDatagram) {
    test::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    log::Capture cap(true);
    auto fw = make(config_of({syslog_target("127.0.0.1", rx.port())}));
    SecurityEvent e = sample_event(true);
    e.target = std::string(70000, 'x');
    fw->forward_event(e);
    fw->forward_event(sample_event(true));
    ASSERT_TRUE(rx.wait_for(2, 10s));
    std::this_thread::sleep_for(100ms);
    const auto got = rx.datagrams();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) {
        EXPECT_LE(d.size(), 8192u);
        std::string why;
        auto m = test::parse_rfc5424(d, &why);
        ASSERT_TRUE(m) << why;
        ASSERT_TRUE(json::parse(m->msg)) << m->msg.substr(0, 200);
    }
    const auto& big = got[0].size() > got[1].size() ? got[0] : got[1];
    auto msg = json::parse(test::parse_rfc5424(big)->msg);
    EXPECT_EQ((*msg)["truncated"], true);
    EXPECT_EQ((*msg)["id"], "evt-1");
    EXPECT_GT(big.size(), 8000u);
    EXPECT_EQ(fw->stats().syslog_cut, 1u);
    auto warns = cap.find("SIEM syslog message over 8 KiB — payload cut to fit");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("truncated"), "1");
    EXPECT_TRUE(cap.find("SIEM forwarding failed").empty());
}

// A Splunk collector that takes connections and never answers costs the syslog receiver nothing:
// its 600 events arrive at once, while the hung target's own queue fills and drops, counted for
// it alone.
TEST_F(SiemTest, HungTargetDelaysOnlyItself) {
    StubServer stub;
    stub.on("POST", "/hung", StubReply{.never = true});
    test::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    log::Capture cap(true);
    auto fw = make(config_of({splunk_target(stub.url("/hung")), syslog_target("127.0.0.1", rx.port())}),
                   SiemForwarder::Options{.queue_capacity = 64});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 600; ++i) {
        SecurityEvent e = sample_event(true);
        e.id = "evt-" + std::to_string(i);
        fw->forward_event(e);
        // The events come as a loop's do: a few at a time, each batch once the receiver has the
        // one before (on a loaded machine the syslog pump may be slower than the batches come).
        if (i % 50 == 49) ASSERT_TRUE(rx.wait_for(static_cast<size_t>(i + 1), 10s)) << rx.count();
    }
    ASSERT_TRUE(rx.wait_for(600, 10s)) << rx.count();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (const auto& d : rx.datagrams()) ASSERT_TRUE(test::parse_rfc5424(d)) << d;
    const auto per = fw->target_stats();
    ASSERT_EQ(per.size(), 2u);
    EXPECT_EQ(per[0].target, "splunk");
    EXPECT_EQ(per[1].target, "syslog");
    // What its queue, its places in flight and the one item its pump holds for a place could not take.
    EXPECT_GE(per[0].events_dropped, 600u - 64 - 8 - 1);
    EXPECT_LE(per[0].events_dropped, 600u - 64);
    EXPECT_EQ(per[1].events_dropped, 0u);
    EXPECT_EQ(per[1].sent, 600u);
    EXPECT_LE(stub.request_count(), 8u);
    auto warns = cap.find("SIEM event queue full — dropping events");
    ASSERT_GE(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("target"), "splunk");
    EXPECT_EQ(fw->stats().events_dropped, per[0].events_dropped);
}

TEST_F(SiemTest, SyslogReachesAnIpv6Receiver) {
    UdpReceiver rx(true);
    if (!rx.ok()) GTEST_SKIP() << "no ::1 on this host";
    auto fw = make(config_of({syslog_target("::1", rx.port())}));
    run(fw->forward_threat(sample_threat()));
    EXPECT_TRUE(rx.receive().starts_with("<131>1 "));
}

TEST_F(SiemTest, SyslogErrors) {
    auto fw = make(config_of({}));
    auto r = run(fw->send(syslog_target("no-such-host.invalid", 514), "{}", 3));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
}

TEST_F(SiemTest, SplunkRequestShape) {
    StubServer stub;
    stub.on("POST", "/services/collector/event/", StubReply{200, {}, R"({"text":"Success","code":0})"});
    auto fw = make(config_of({}));
    const std::string url = stub.url("/services/collector/event/");

    ASSERT_TRUE(run(fw->send(splunk_target(url), R"({"a":1})", 3)));
    ASSERT_TRUE(run(fw->send(splunk_target(url, "main"), R"({"a":1})", 3)));
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/services/collector/event/");  // used exactly as configured
    EXPECT_EQ(reqs[0].header("Authorization"), "Splunk tok");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

    auto names = [](const std::string& body) {
        std::vector<std::string> out;
        const auto doc = nlohmann::ordered_json::parse(body);
        for (const auto& [k, v] : doc.items()) out.push_back(k);
        return out;
    };
    EXPECT_EQ(names(reqs[0].body), (std::vector<std::string>{"time", "host", "source", "sourcetype", "event"}));
    EXPECT_EQ(names(reqs[1].body), (std::vector<std::string>{"time", "host", "source", "sourcetype", "event", "index"}));
    auto body = nlohmann::ordered_json::parse(reqs[1].body);
    EXPECT_TRUE(body["time"].is_number_float());
    EXPECT_EQ(body["host"], "halvorin-daemon");
    EXPECT_EQ(body["source"], "halvorin");
    EXPECT_EQ(body["sourcetype"], "halvorin:security");
    EXPECT_EQ(body["event"], nlohmann::ordered_json({{"a", 1}}));
    EXPECT_EQ(body["index"], "main");
    EXPECT_EQ(reqs[1].body.find(' '), std::string::npos);
}

TEST_F(SiemTest, ElasticsearchBulkRequest) {
    StubServer stub;
    stub.on("POST", "/halvorin-events/_bulk", StubReply{200, {}, R"({"errors":false,"items":[]})"});
    auto fw = make(config_of({}));
    ASSERT_TRUE(run(fw->send(elastic_target(stub.url("/")), R"({"a":1})", 3)));
    ASSERT_TRUE(run(fw->send(elastic_target(stub.url("///"), "k-1"), R"({"a":1})", 3)));
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/halvorin-events/_bulk");
    EXPECT_EQ(reqs[1].target, "/halvorin-events/_bulk");
    EXPECT_EQ(reqs[0].body, "{\"index\":{\"_index\":\"halvorin-events\"}}\n{\"a\":1}\n");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-ndjson");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_EQ(reqs[1].header("Authorization"), "ApiKey k-1");
}

TEST_F(SiemTest, SentinelSignedRequestOverHttps) {
    StubServer stub(StubServer::Options{.tls = true});
    stub.on("POST", "/api/logs", StubReply{200, {}, ""});
    config::vendor::set_sentinel_url_override(stub.url("/").substr(0, stub.url("/").size() - 1));
    auto fw = make(config_of({}), SiemForwarder::Options{.ca_file = stub.ca()->cert_file()});
    ASSERT_TRUE(run(fw->send(sentinel_target(), R"({"a":1})", 3))) ;

    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.target, "/api/logs?api-version=2016-04-01");
    EXPECT_EQ(r.body, R"([{"a":1}])");
    std::vector<std::string> ours;
    int lengths = 0;
    for (const auto& [k, v] : r.headers) {
        if (k == "Authorization" || k == "Log-Type" || k == "x-ms-date" || k == "Content-Type" || k == "Content-Length")
            ours.push_back(k);
        if (k == "Content-Length") ++lengths;
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Log-Type", "x-ms-date", "Content-Type", "Content-Length"}));
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(r.header("Content-Length"), "9");
    EXPECT_EQ(r.header("Log-Type"), "HalvorinEvents");
    const std::string date = *r.header("x-ms-date");
    EXPECT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
    const std::string expected = "SharedKey ws-1234:" +
        hmac_sha256_base64("secret-key", "POST\n9\napplication/json\nx-ms-date:" + date + "\n/api/logs");
    EXPECT_EQ(r.header("Authorization"), expected);
}

TEST_F(SiemTest, SentinelHostByDefault) {
    EXPECT_EQ(config::vendor::sentinel_base_url("ws-1"), "https://ws-1.ods.opinsights.azure.com");
}

TEST_F(SiemTest, HttpFailuresGiveTheirTexts) {
    StubServer stub;
    config::vendor::set_sentinel_url_override(stub.url("/").substr(0, stub.url("/").size() - 1));
    stub.on("POST", "/splunk", StubReply{500, {}, "overloaded"});
    stub.on("POST", "/halvorin-events/_bulk", StubReply{500, {}, "overloaded"});
    stub.on("POST", "/api/logs", StubReply{500, {}, "overloaded"});
    stub.on("POST", "/moved", StubReply{302, {{"Location", "/splunk-ok"}}, ""});
    stub.on("POST", "/big", StubReply{503, {}, std::string(10 << 20, 'x')});
    stub.on("POST", "/utf8", StubReply{400, {}, "a" + [] { std::string s; for (int i = 0; i < 600; ++i) s += "\xc3\xa9"; return s; }()});
    stub.on("POST", "/bulk-errors/halvorin-events/_bulk",
            StubReply{200, {}, R"({"took":3,"errors":true,"items":[{"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"failed to parse field [pid]"}}}]})"});
    stub.on("POST", "/bulk-bad-json/halvorin-events/_bulk", StubReply{200, {}, "{not json"});
    auto fw = make(config_of({}));

    auto err = [&](const SiemTarget& t) {
        auto r = run(fw->send(t, "{}", 3));
        return r ? std::string("(ok)") : r.error().to_string();
    };
    EXPECT_EQ(err(splunk_target(stub.url("/splunk"))), "Splunk HEC error 500 Internal Server Error: overloaded");
    EXPECT_EQ(err(elastic_target(stub.url("/"))), "Elasticsearch error 500 Internal Server Error: overloaded");
    EXPECT_EQ(err(sentinel_target()), "Sentinel error 500 Internal Server Error: overloaded");
    EXPECT_EQ(err(splunk_target(stub.url("/moved"))), "Splunk HEC error 302 Found: ");
    EXPECT_EQ(err(elastic_target(stub.url("/bulk-errors"))),
              "Elasticsearch bulk error: mapper_parsing_exception: failed to parse field [pid]");
    EXPECT_EQ(err(elastic_target(stub.url("/bulk-bad-json/"))), "(ok)");

    const std::string big = err(splunk_target(stub.url("/big")));
    EXPECT_EQ(big, "Splunk HEC error 503 Service Unavailable: " + std::string(1024, 'x'));
    const std::string utf8 = err(splunk_target(stub.url("/utf8")));
    const std::string prefix = "Splunk HEC error 400 Bad Request: ";
    ASSERT_TRUE(utf8.starts_with(prefix));
    EXPECT_EQ(utf8.size() - prefix.size(), 1023u);  // "a" and 511 two-byte characters
    EXPECT_EQ(stub.request_count(), 8u);  // the redirect was not followed
}

TEST_F(SiemTest, TransferFailures) {
    StubServer stub;
    stub.on("POST", "/cut", StubReply{.status = 500, .body = std::string(1000, 'y'), .truncate_at = 100});
    stub.on("POST", "/mute", StubReply{.never = true});
    auto fw = make(config_of({}), SiemForwarder::Options{.request_timeout = 300ms, .connect_timeout = 300ms});
    auto err = [&](const SiemTarget& t) {
        auto r = run(fw->send(t, "{}", 3));
        return r ? std::string("(ok)") : r.error().to_string();
    };
    EXPECT_NE(err(splunk_target(stub.url("/cut"))), "(ok)");
    EXPECT_NE(err(splunk_target(stub.url("/mute"))).find("timed out"), std::string::npos);
    const test::ReservedPort closed;
    EXPECT_NE(err(splunk_target("http://" + closed.addr() + "/")).find("connect"), std::string::npos);
    EXPECT_NE(err(splunk_target("not a url")), "(ok)");
}

TEST_F(SiemTest, FailingSplunkLeavesTheOtherTargetsServed) {
    StubServer stub;
    config::vendor::set_sentinel_url_override(stub.url("/").substr(0, stub.url("/").size() - 1));
    stub.on("POST", "/splunk", StubReply{500, {}, "overloaded"});
    stub.on("POST", "/halvorin-events/_bulk", StubReply{200, {}, R"({"errors":false})"});
    stub.on("POST", "/api/logs", StubReply{200, {}, ""});
    UdpReceiver udp(false);
    log::Capture cap(true);
    auto fw = make(config_of({splunk_target(stub.url("/splunk")), elastic_target(stub.url("/")),
                              syslog_target("127.0.0.1", udp.port()), sentinel_target()}));
    fw->forward_event(sample_event(true));
    EXPECT_TRUE(udp.receive().starts_with("<133>1 "));
    ASSERT_TRUE(stub.wait_for_requests(3));
    // Each target has its own queue: the requests come in no fixed order.
    std::vector<std::string> paths;
    for (const auto& r : stub.requests()) paths.push_back(r.target);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/logs?api-version=2016-04-01", "/halvorin-events/_bulk", "/splunk"}));
    ASSERT_TRUE(wait_until([&] { return fw->stats().events_forwarded == 1; }));
    auto warns = cap.find("SIEM forwarding failed");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("err"), "Splunk HEC error 500 Internal Server Error: overloaded");

    run(fw->forward_threat(sample_threat()));
    EXPECT_EQ(cap.find("SIEM threat forwarding failed").size(), 1u);
    // No secret in any line.
    for (const auto& rec : cap.records()) {
        EXPECT_EQ(rec.line.find("Splunk tok"), std::string::npos) << rec.line;
        EXPECT_EQ(rec.line.find("c2VjcmV0LWtleQ"), std::string::npos) << rec.line;
    }
}

TEST_F(SiemTest, DisabledSendsNothingAndLogsNothing) {
    UdpReceiver udp(false);
    log::Capture cap(true);
    auto fw = make(config_of({}));
    fw->forward_event(sample_event(true));
    fw->try_enqueue_threat(sample_threat());
    run(fw->forward_threat(sample_threat()));
    EXPECT_EQ(fw->stats().events_offered, 0u);
    fw.reset();
    std::this_thread::sleep_for(50ms);
    for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::Warn) << r.line;
    for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::Info) << r.line;
}

TEST_F(SiemTest, FullQueuesDropAndWarn) {
    // The forwarder's tasks never run on this context, so nothing is taken off its queues.
    boost::asio::io_context idle;
    log::Capture cap(true);
    auto fw = SiemForwarder::create(idle.get_executor(), config_of({syslog_target("127.0.0.1", 9)}));
    for (int i = 0; i < 4096; ++i) fw->try_enqueue_threat(sample_threat());
    EXPECT_FALSE(cap.contains("SIEM drain queue full — dropping threat"));
    fw->try_enqueue_threat(sample_threat());
    EXPECT_EQ(cap.find("SIEM drain queue full — dropping threat").size(), 1u);

    for (int i = 0; i < 4096; ++i) fw->forward_event(sample_event(true));
    EXPECT_FALSE(cap.contains("SIEM event queue full — dropping events"));
    fw->forward_event(sample_event(true));
    fw->forward_event(sample_event(true));
    auto warns = cap.find("SIEM event queue full — dropping events");
    ASSERT_EQ(warns.size(), 1u);  // the first drop, then at most one per 10 s
    EXPECT_EQ(*warns[0].field("dropped"), "1");
    auto st = fw->stats();
    EXPECT_EQ(st.events_offered, 4096u);
    EXPECT_EQ(st.events_dropped, 2u);
    EXPECT_EQ(st.events_queued, 4096u);
}

TEST_F(SiemTest, MuteTargetTimesOutAndLaterEventsFlow) {
    StubServer stub;
    stub.on("POST", "/mute", StubReply{.never = true});
    UdpReceiver udp(false);
    log::Capture cap(true);
    auto fw = make(config_of({splunk_target(stub.url("/mute")), syslog_target("127.0.0.1", udp.port())}),
                   SiemForwarder::Options{.request_timeout = 1500ms, .connect_timeout = 500ms});
    for (int i = 0; i < 20; ++i) fw->forward_event(sample_event(true));
    // At most eight items are under way: the ninth request waits for a place.
    ASSERT_TRUE(stub.wait_for_requests(8));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stub.request_count(), 8u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(udp.receive().starts_with("<133>1 ")) << i;
    ASSERT_TRUE(wait_until([&] { return fw->stats().events_forwarded == 20; }));
    auto warns = cap.find("SIEM forwarding failed");
    ASSERT_EQ(warns.size(), 20u);
    EXPECT_NE(warns[0].field("err")->find("timed out"), std::string::npos) << *warns[0].field("err");
}

TEST_F(SiemTest, ItemInFlightKeepsItsTargets) {
    StubServer stub;
    stub.on("POST", "/slow", StubReply{.status = 200, .delay = 300ms});
    UdpReceiver udp(false);
    auto fw = make(config_of({splunk_target(stub.url("/slow")), syslog_target("127.0.0.1", udp.port())}));
    auto pending = boost::asio::co_spawn(rt_->executor(), fw->forward_threat(sample_threat()), boost::asio::use_future);
    ASSERT_TRUE(stub.wait_for_requests(1));
    fw->update_config(config_of({}));  // returns at once
    EXPECT_FALSE(fw->config().enabled);
    pending.get();
    EXPECT_TRUE(udp.receive().starts_with("<131>1 "));
    run(fw->forward_threat(sample_threat()));
    EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(SiemTest, DrainForwardsQueuedThreatsInOrder) {
    UdpReceiver udp(false);
    auto fw = make(config_of({syslog_target("127.0.0.1", udp.port())}));
    for (int i = 0; i < 3; ++i) fw->try_enqueue_threat({{"n", i}});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(udp.receive().ends_with("{\"n\":" + std::to_string(i) + "}"));
}

// The daemon's exit: its own handle goes, then the runtime is stopped and destroyed while requests
// to a slow receiver are still under way, so their replies come back after the runtime is gone.
// Nothing may be posted into the destroyed runtime (the sanitizer builds catch it).
TEST(SiemExit, RepliesAfterTheRuntimeIsGoneAreLeftAlone) {
    StubServer stub;
    stub.on("POST", "/slow", StubReply{.status = 200, .delay = 600ms});
    auto built = async::Runtime::build(async::Runtime::Options{2, 1});
    ASSERT_TRUE(built);
    std::unique_ptr<async::Runtime> rt = std::move(*built);
    auto fw = SiemForwarder::create(rt->executor(), config_of({splunk_target(stub.url("/slow"))}));
    for (int i = 0; i < 4; ++i) fw->forward_event(sample_event(true));
    fw->try_enqueue_threat(sample_threat());
    ASSERT_TRUE(stub.wait_for_requests(5));

    fw.reset();
    EXPECT_TRUE(rt->shutdown(500ms));
    rt.reset();
    // The replies reach the client's own thread after this; give it the time to hand them on.
    std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace hv::siem
