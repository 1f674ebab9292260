// Framing of tunnel traffic: nothing held but unfinished heads, every message found at its end.
#include <gtest/gtest.h>

#include <string>

#include "proxy/framer.hpp"

namespace fp = hv::forward_proxy;
using Dir = fp::HttpFramer::Direction;

namespace {

fp::HttpFramer::Output feed_all(fp::HttpFramer& f, std::string_view bytes, std::size_t piece = 1 << 30) {
    fp::HttpFramer::Output out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) f.feed(bytes.substr(i, piece), out);
    return out;
}

TEST(HttpFramer, PipelinedRequestsAreBothFound) {
    fp::HttpFramer f(Dir::Request);
    const std::string two =
        "POST /v1/a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"
        "GET /v1/b HTTP/1.1\r\nHost: h\r\n\r\n";
    auto out = feed_all(f, two);
    EXPECT_EQ(out.forward, two);
    ASSERT_EQ(out.done.size(), 2u);
    EXPECT_EQ(out.done[0].target, "/v1/a");
    EXPECT_EQ(out.done[0].copy, two.substr(0, two.find("GET")));
    EXPECT_EQ(out.done[1].method, "GET");
    EXPECT_EQ(out.started, (std::vector<std::string>{"POST", "GET"}));
}

TEST(HttpFramer, OnlyAnUnfinishedHeadIsHeld) {
    fp::HttpFramer f(Dir::Request);
    fp::HttpFramer::Output out;
    f.feed("POST /x HTTP/1.1\r\nExpect: 100-continue\r\n", out);
    EXPECT_EQ(out.forward, "");
    f.feed("Content-Length: 5\r\n\r\n", out);
    EXPECT_EQ(out.forward, "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(out.done.empty());
    f.feed("hel", out);
    f.feed("lo", out);
    ASSERT_EQ(out.done.size(), 1u);
    EXPECT_TRUE(out.forward.ends_with("\r\n\r\nhello"));
}

TEST(HttpFramer, LargeBodyPassesOnWithACappedCopy) {
    fp::HttpFramer f(Dir::Request);
    const std::string body(2 << 20, 'a');
    const std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto out = feed_all(f, head + body, 8192);
    EXPECT_EQ(out.forward.size(), head.size() + body.size());
    ASSERT_EQ(out.done.size(), 1u);
    EXPECT_EQ(out.done[0].head_size, head.size());
    EXPECT_EQ(out.done[0].copy.size(), head.size() + fp::kCaptureBodyBytes + fp::kCaptureSlackBytes);
    EXPECT_TRUE(out.done[0].truncated);
}

// The copies of all tunnels share one budget: while a copy holds its share no other message can
// take it, a message that finds none is passed on whole without a copy, and a finished message
// gives its share back.
TEST(HttpFramer, CopiesShareOneBudget) {
    auto& budget = fp::capture_budget();
    ASSERT_EQ(budget.held(), 0u);
    const std::string body(600 * 1024, 'b');
    const std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(budget.try_take(budget.total() - 1024 * 1024));  // the other tunnels' copies
    fp::HttpFramer first(Dir::Request), second(Dir::Request);
    fp::HttpFramer::Output a, b;
    first.feed(head + body.substr(0, 500 * 1024), a);  // holds 500 KiB of the last MiB
    second.feed(head + body, b);                       // 600 KiB do not fit
    EXPECT_EQ(b.forward.size(), head.size() + body.size());
    ASSERT_EQ(b.done.size(), 1u);
    EXPECT_TRUE(b.done[0].uncopied);
    EXPECT_EQ(b.done[0].copy, head);
    first.feed(body.substr(500 * 1024), a);
    ASSERT_EQ(a.done.size(), 1u);
    EXPECT_FALSE(a.done[0].uncopied);
    EXPECT_EQ(a.done[0].copy, head + body);
    a.done.clear();
    b.done.clear();
    EXPECT_EQ(budget.held(), budget.total() - 1024 * 1024);
    budget.give(budget.total() - 1024 * 1024);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(HttpFramer, HeadHookRewritesTheHead) {
    fp::HttpFramer f(Dir::Request);
    fp::HttpFramer::Output out;
    f.feed("GET / HTTP/1.1\r\nA: b\r\n\r\n", out,
           [](void*, const fp::FramedMessage&, std::string) { return std::string("GET / HTTP/1.1\r\nA: c\r\n\r\n"); });
    EXPECT_EQ(out.forward, "GET / HTTP/1.1\r\nA: c\r\n\r\n");
    ASSERT_EQ(out.done.size(), 1u);
    EXPECT_EQ(out.done[0].copy, "GET / HTTP/1.1\r\nA: b\r\n\r\n");
}

TEST(HttpFramer, InterimAndBodilessReplies) {
    fp::HttpFramer f(Dir::Response);
    f.expect_reply_to("POST");
    f.expect_reply_to("HEAD");
    f.expect_reply_to("GET");
    const std::string bytes =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
    auto out = feed_all(f, bytes, 7);
    EXPECT_EQ(out.forward, bytes);
    ASSERT_EQ(out.done.size(), 3u);
    EXPECT_EQ(out.done[0].copy, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(out.done[1].copy, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_TRUE(out.done[2].chunked);
    EXPECT_TRUE(out.done[2].copy.ends_with("0\r\n\r\n"));
}

TEST(HttpFramer, UnframeableBytesAndUpgradesPassThrough) {
    {
        fp::HttpFramer f(Dir::Response);
        const std::string bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi";
        auto out = feed_all(f, bytes, 5);
        EXPECT_EQ(out.forward, bytes);
        EXPECT_TRUE(f.passing_through());
    }
    {
        fp::HttpFramer f(Dir::Response);
        const std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n";
        auto out = feed_all(f, bytes);
        EXPECT_EQ(out.forward, bytes);
        EXPECT_TRUE(out.done.empty());
        EXPECT_TRUE(f.passing_through());
    }
    {
        fp::HttpFramer f(Dir::Request);
        const std::string bytes = std::string("\x16\x03\x01\x00\x05hello", 10);
        auto out = feed_all(f, bytes);
        EXPECT_EQ(out.forward, bytes);
        EXPECT_TRUE(f.passing_through());
    }
    {
        fp::HttpFramer f(Dir::Request);
        const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a');
        auto out = feed_all(f, endless, 8192);
        EXPECT_EQ(out.forward, endless);
        EXPECT_TRUE(f.passing_through());
    }
}

}  // namespace

namespace {
TEST(HttpFramer, HeldHeadGoesOnWhenTheSenderCloses) {
    fp::HttpFramer f(Dir::Request);
    fp::HttpFramer::Output out;
    f.feed("GET / HTTP/1.1\r\nHost: a\r\n", out);
    EXPECT_EQ(out.forward, "");
    f.finish(out);
    EXPECT_EQ(out.forward, "GET / HTTP/1.1\r\nHost: a\r\n");
}
}  // namespace

namespace {
TEST(HttpFramer, SwitchFromOutsideKeepsHeldBytesInOrder) {
    fp::HttpFramer f(Dir::Request);
    fp::HttpFramer::Output out;
    f.feed("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nGE", out);
    f.pass_through();
    f.feed("T", out);
    f.feed("!", out);
    EXPECT_EQ(out.forward, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nGET!");
}
}  // namespace

namespace {
TEST(HttpFramer, TooManyUnansweredRequestsTurnRepliesIntoARelay) {
    fp::HttpFramer f(Dir::Response);
    for (int i = 0; i < 1024; ++i) f.expect_reply_to("GET");
    EXPECT_FALSE(f.passing_through());
    f.expect_reply_to("GET");
    EXPECT_TRUE(f.passing_through());
    fp::HttpFramer::Output out;
    f.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", out);
    EXPECT_EQ(out.forward, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(out.done.empty());
}
}  // namespace

namespace {

// Everything a framer passes on and finds when each piece may be referenced instead of copied.
struct Referenced {
    std::string forwarded;
    std::vector<fp::FramedMessage> done;
    std::size_t referenced_pieces = 0;
};

Referenced feed_referencing(fp::HttpFramer& f, std::string_view bytes, std::size_t piece, bool reference) {
    Referenced r;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        fp::HttpFramer::Output out;
        out.may_reference_input = reference;
        const std::string fed(bytes.substr(i, piece));  // a buffer of its own, as a pump's read
        f.feed(fed, out);
        if (out.forward_is_input) {
            EXPECT_TRUE(out.forward.empty());
            ++r.referenced_pieces;
        }
        r.forwarded += out.forward_bytes(fed);
        for (auto& m : out.done) r.done.push_back(std::move(m));
    }
    return r;
}

}  // namespace

TEST(HttpFramer, ReferencedInputPassesOnTheSameBytes) {
    const std::string body(40000, 'b');
    const struct {
        const char* name;
        Dir dir;
        std::string bytes;
    } cases[] = {
        {"pipelined requests", Dir::Request,
         "POST /v1/a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /b HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"large body", Dir::Request, "POST /up HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + body},
        {"chunked reply", Dir::Response,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
        {"not HTTP", Dir::Request, "\x16\x03\x01 binary bytes\r\n\r\nmore"},
        {"upgrade", Dir::Response, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            fp::HttpFramer copying(c.dir), referencing(c.dir);
            const Referenced want = feed_referencing(copying, c.bytes, piece, false);
            const Referenced got = feed_referencing(referencing, c.bytes, piece, true);
            EXPECT_EQ(want.referenced_pieces, 0u);
            EXPECT_EQ(got.forwarded, c.bytes);
            EXPECT_EQ(got.forwarded, want.forwarded);
            ASSERT_EQ(got.done.size(), want.done.size());
            for (std::size_t i = 0; i < got.done.size(); ++i) EXPECT_EQ(got.done[i].copy, want.done[i].copy);
        }
    }
}

TEST(HttpFramer, BodyPiecesAreReferencedNotCopied) {
    fp::HttpFramer f(Dir::Response);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n";
    const std::string body(30000, 'x');
    fp::HttpFramer::Output first;
    first.may_reference_input = true;
    f.feed(head + body.substr(0, 10000), first);
    EXPECT_FALSE(first.forward_is_input);  // the head was held and passed on as a copy
    EXPECT_EQ(first.forward, head + body.substr(0, 10000));
    for (int i = 1; i < 3; ++i) {
        fp::HttpFramer::Output out;
        out.may_reference_input = true;
        const std::string piece = body.substr(10000 * i, 10000);
        f.feed(piece, out);
        EXPECT_TRUE(out.forward_is_input);
        EXPECT_EQ(out.forward_bytes(piece), piece);
        EXPECT_EQ(out.done.size(), i == 2 ? 1u : 0u);
    }
}
