// Reply decoding: encodings from headers, whole bodies, and the stateful chunk walk over bytes
// that arrive in records split anywhere.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "ssl_sniff/decode.hpp"
#include "support/compress.hpp"

namespace hv::ssl_sniff {
namespace {

using test::Compression;

TEST(DetectContentEncoding, HeaderForms) {
    struct Case {
        std::string_view headers;
        ContentEncoding want;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP", ContentEncoding::Gzip},
        {"HTTP/1.1 200 OK\r\ncontent-encoding:gzip", ContentEncoding::Gzip},
        {"content-encoding: deflate", ContentEncoding::Deflate},
        {"content-encoding:deflate", ContentEncoding::Deflate},
        {"content-encoding:br", ContentEncoding::Brotli},
        {"Content-Encoding: br", ContentEncoding::Brotli},
        {"content-encoding: gzip, br", ContentEncoding::Gzip},
        {"Content-Encoding: identity", ContentEncoding::None},
        {"content-type: text/event-stream", ContentEncoding::None},
        {"content-encoding: gzip\xFF", ContentEncoding::None},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_content_encoding(c.headers), c.want) << c.headers;
    EXPECT_EQ(content_encoding_debug_name(ContentEncoding::Gzip), "Gzip");
    EXPECT_EQ(content_encoding_debug_name(ContentEncoding::None), "None");
    EXPECT_EQ(content_encoding_debug_name(ContentEncoding::Deflate), "Deflate");
    EXPECT_EQ(content_encoding_debug_name(ContentEncoding::Brotli), "Brotli");
    EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"));
    EXPECT_TRUE(is_chunked_response("transfer-encoding:chunked"));
    EXPECT_FALSE(is_chunked_response("content-length: 5"));
}

TEST(TryDecompressRaw, GzipRawAndNeither) {
    EXPECT_EQ(try_decompress_raw(test::compress_whole("héllo", Compression::Gzip, {.name = "a.txt"})), "héllo");
    EXPECT_EQ(try_decompress_raw(test::compress_whole("raw text", Compression::RawDeflate)), "raw text");
    EXPECT_EQ(try_decompress_raw("hello"), std::nullopt);
    EXPECT_EQ(try_decompress_raw(""), std::nullopt);
    // A gzip member of an empty text is an empty text, not nothing.
    EXPECT_EQ(try_decompress_raw(test::compress_whole("", Compression::Gzip)), "");
}

TEST(DecodeResponseBody, ChunksDecodedAlone) {
    EXPECT_EQ(decode_response_body("{\"a\":1}", ContentEncoding::None), "{\"a\":1}");
    EXPECT_EQ(decode_response_body("bad \xC3(", ContentEncoding::None), "");

    const std::string a = test::compress_whole("first ", Compression::Gzip);
    const std::string b = test::compress_whole("second", Compression::Gzip);
    EXPECT_EQ(decode_response_body(test::chunked({a, b}), ContentEncoding::Gzip), "first second");

    // A size line that is no chunk size: the whole body is tried as one stream, and when that
    // fails the texts decoded so far stand.
    std::string body = test::chunked({a});
    body.insert(body.size() - 5, "zz\r\nxx\r\n");
    EXPECT_EQ(decode_response_body(body, ContentEncoding::Gzip), "first ");

    // Sizes up to the largest 64-bit value take what is there; one more digit is no size.
    EXPECT_EQ(decode_response_body("ffffffffffffffff\r\n" + a, ContentEncoding::Gzip), "first ");
    EXPECT_EQ(decode_response_body("+" + test::chunked({a}).substr(0), ContentEncoding::Gzip), "first ");
    EXPECT_EQ(decode_response_body("10000000000000000\r\n" + a, ContentEncoding::Gzip), "");

    const std::string br = test::compress_whole("brotli body", Compression::Brotli);
    EXPECT_EQ(decode_response_body(test::chunked({br}), ContentEncoding::Brotli), "brotli body");
    EXPECT_EQ(decode_whole_stream(br, ContentEncoding::Brotli), "brotli body");
    EXPECT_EQ(decode_whole_stream("plain", ContentEncoding::None), "plain");
}

TEST(DecodeResponseBody, BombsStopAtTheCap) {
    const std::string bomb = test::gzip_zeros(size_t{1} << 30);
    ASSERT_LT(bomb.size(), size_t{1} << 21);
    const auto text = try_decompress_raw(bomb);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 1'048'576u);
    EXPECT_EQ(decode_whole_stream(bomb, ContentEncoding::Gzip)->size(), 1'048'576u);

    // The same bomb as a chunked event stream: decoding stops at 1 MiB for the response.
    log::Capture cap(true);
    ResponseDecoding d;
    d.content_encoding = ContentEncoding::Gzip;
    size_t produced = 0;
    for (size_t i = 0; i < bomb.size(); i += 16'000) {
        std::vector<std::string> piece = {bomb.substr(i, 16'000)};
        std::string framed = test::chunked(piece);
        framed.resize(framed.size() - 5);  // the last chunk comes at the end only
        d.chunk_pending += framed;
        produced += extract_and_decompress_chunks(d).size();
        EXPECT_LT(d.chunk_pending.size(), 20'000u);
    }
    EXPECT_EQ(produced, 1'048'576u);
    EXPECT_TRUE(d.decode_stopped);
    EXPECT_EQ(cap.find("Decoded reply text reached its cap; decoding stopped for this response").size(), 1u);
}

// Walks `body` through the stream decoder in records of the given sizes; the texts in order.
std::string walk(ResponseDecoding& d, std::string_view body, size_t record) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += record) {
        d.chunk_pending.append(body.substr(i, record));
        out += extract_and_decompress_chunks(d);
    }
    return out;
}

TEST(ExtractAndDecompressChunks, EveryEncodingInRecordsOfAnySize) {
    const std::vector<std::string> events =
        test::sse_events({R"({"t":"Grüße"})", R"({"t":"aus"})", R"({"t":"Köln ✅"})", R"({"t":"end"})"});
    std::string want;
    for (const auto& e : events) want += e;
    struct Case {
        ContentEncoding encoding;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {ContentEncoding::Gzip, test::compress_flushed(events, Compression::Gzip, {.name = "events.txt", .extra = "xy"})},
        {ContentEncoding::Gzip,
         test::compress_flushed(events, Compression::Gzip, {.name = "n", .comment = "c", .header_crc = true})},
        {ContentEncoding::Deflate, test::compress_flushed(events, Compression::RawDeflate)},
        {ContentEncoding::Brotli, test::compress_flushed(events, Compression::Brotli)},
        {ContentEncoding::None, events},
    };
    log::Capture cap(true);
    for (const auto& c : cases) {
        const std::string body = test::chunked(c.chunks);
        for (size_t record : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, body.size()}) {
            ResponseDecoding d;
            d.content_encoding = c.encoding;
            d.chunked = true;
            EXPECT_EQ(walk(d, body, record), want) << content_encoding_debug_name(c.encoding) << " " << record;
            EXPECT_EQ(d.chunk_pending, "0\r\n\r\n");
        }
    }
}

TEST(ExtractAndDecompressChunks, WaitsForTheDataAndTheLineEndAfterIt) {
    ResponseDecoding d;
    d.content_encoding = ContentEncoding::Gzip;
    const auto chunks = test::compress_flushed({"data: one\n\n", "data: two\n\n"}, Compression::Gzip, {.name = "f"});
    const std::string body = test::chunked(chunks);
    const size_t first_end = body.find("\r\n") + 2 + chunks[0].size();
    d.chunk_pending = body.substr(0, first_end + 1);  // one byte of the line end short
    EXPECT_EQ(extract_and_decompress_chunks(d), "");
    EXPECT_EQ(d.chunk_pending.size(), first_end + 1);
    EXPECT_FALSE(d.inflater_ready);
    d.chunk_pending += body.substr(first_end + 1);
    EXPECT_EQ(extract_and_decompress_chunks(d), "data: one\n\ndata: two\n\n");

    // A declared size near 2^64 waits without wrapping; an overflowing one is skipped.
    ResponseDecoding big;
    big.content_encoding = ContentEncoding::Deflate;
    big.chunk_pending = "ffffffffffffffff\r\nabc";
    EXPECT_EQ(extract_and_decompress_chunks(big), "");
    EXPECT_EQ(big.chunk_pending, "ffffffffffffffff\r\nabc");
    big.chunk_pending = "10000000000000000\r\n" + test::chunked(test::compress_flushed({"ok"}, Compression::RawDeflate));
    EXPECT_EQ(extract_and_decompress_chunks(big), "ok");
}

TEST(ExtractAndDecompressChunks, CorruptDataLogsAndNeverFaults) {
    log::set_filter("debug");
    log::Capture cap(true);
    ResponseDecoding d;
    d.content_encoding = ContentEncoding::Deflate;
    d.chunk_pending = test::chunked({"\xFF\xFF\xFF\xFF garbage"});
    EXPECT_EQ(extract_and_decompress_chunks(d), "");
    const auto errs = cap.find("Decompress error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(*errs[0].field("input_len"), "12");
    EXPECT_NE(errs[0].field("consumed"), nullptr);
    EXPECT_NE(errs[0].field("err"), nullptr);

    // A gzip header followed by bytes that are no deflate data; the inflater stays and fails again.
    cap.clear();
    ResponseDecoding gz;
    gz.content_encoding = ContentEncoding::Gzip;
    const std::string header = test::compress_whole("x", Compression::Gzip, {.name = "n"}).substr(0, 12);
    gz.chunk_pending = test::chunked({header + "\xFF\xFF\xFF\xFF", "\xFF\xFF"});
    EXPECT_EQ(extract_and_decompress_chunks(gz), "");
    EXPECT_TRUE(gz.inflater_ready);
    EXPECT_EQ(cap.find("Decompress error").size(), 2u);

    // Decoded bytes that are not UTF-8 are dropped.
    ResponseDecoding bad;
    bad.content_encoding = ContentEncoding::Deflate;
    bad.chunk_pending = test::chunked(test::compress_flushed({"\xC3(", "fine"}, Compression::RawDeflate));
    EXPECT_EQ(extract_and_decompress_chunks(bad), "fine");

    // Brotli: a piece that cannot finish yet waits; the rest gives its whole text once.
    cap.clear();
    ResponseDecoding br;
    br.content_encoding = ContentEncoding::Brotli;
    const std::string stream = test::compress_whole("data: brotli text\n\n", Compression::Brotli);
    br.chunk_pending = test::chunked({stream.substr(0, 1)});
    br.chunk_pending.resize(br.chunk_pending.size() - 5);
    EXPECT_EQ(extract_and_decompress_chunks(br), "");
    ASSERT_EQ(cap.find("Brotli decompression failed — waiting for more data").size(), 1u);
    br.chunk_pending = test::chunked({stream.substr(1)});
    EXPECT_EQ(extract_and_decompress_chunks(br), "data: brotli text\n\n");
    EXPECT_FALSE(br.brotli);

    ResponseDecoding broken;
    broken.content_encoding = ContentEncoding::Brotli;
    broken.chunk_pending = test::chunked({"\xFF\xFF\xFF\xFF\xFF\xFF"});
    EXPECT_EQ(extract_and_decompress_chunks(broken), "");
    EXPECT_EQ(extract_and_decompress_chunks(broken), "");
    log::set_filter("info");
}

TEST(ExtractAndDecompressChunks, AChunkThatInflatesFarPastItsSizeDecodesWhole) {
    std::string text;
    for (int i = 0; i < 8000; ++i) text += "data: {\"delta\":\"same words again\"}\n\n";
    const auto chunks = test::compress_flushed({text}, Compression::RawDeflate);
    ASSERT_GT(text.size(), 20 * chunks[0].size() + 8192);
    ResponseDecoding d;
    d.content_encoding = ContentEncoding::Deflate;
    d.chunk_pending = test::chunked(chunks);
    EXPECT_EQ(extract_and_decompress_chunks(d), text);
}

TEST(ChunkedBodyComplete, LastChunkAndClosingLine) {
    EXPECT_TRUE(chunked_body_complete("3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_TRUE(chunked_body_complete("0\r\nx-trailer: 1\r\n\r\n"));
    EXPECT_FALSE(chunked_body_complete("3\r\nabc\r\n0\r\n"));
    EXPECT_FALSE(chunked_body_complete("3\r\nab"));
    EXPECT_FALSE(chunked_body_complete("ffffffffffffffff\r\nab"));
    EXPECT_TRUE(chunked_body_complete("zz\r\n"));
}

}  // namespace
}  // namespace hv::ssl_sniff
