#pragma once
// Compressed and chunked HTTP bodies made with zlib and brotli, for the tests and benchmarks of
// reply decoding: whole bodies, and streams flushed after every event so that each event's
// bytes can be sent as one chunk.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::test {

enum class Compression { RawDeflate, Gzip, Brotli };

struct GzipHeader {
    std::string name;   // FNAME when not empty
    std::string extra;  // FEXTRA when not empty
    std::string comment;  // FCOMMENT when not empty
    bool header_crc = false;  // FHCRC
};

// One stream over all pieces, flushed after each: the compressed bytes of each piece in order
// (a gzip header goes before the first, the stream's end after the last).
std::vector<std::string> compress_flushed(const std::vector<std::string>& pieces, Compression c,
                                          const GzipHeader& gzip = {});

// The whole text as one stream.
std::string compress_whole(std::string_view text, Compression c, const GzipHeader& gzip = {});

// A gzip member of `size` zero bytes, made without holding them.
std::string gzip_zeros(size_t size);

// HTTP/1.1 chunked framing of the pieces (one chunk each, empty pieces left out), ended by the
// last chunk "0\r\n\r\n".
std::string chunked(const std::vector<std::string>& pieces);

// The event-stream text "data: {payload}\n\n" of each payload.
std::vector<std::string> sse_events(const std::vector<std::string>& payloads);

}  // namespace hv::test
