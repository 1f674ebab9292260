#include "support/compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace hv::test {
namespace {

std::string gzip_header_bytes(const GzipHeader& h) {
    unsigned char flags = 0;
    if (h.header_crc) flags |= 0x02;
    if (!h.extra.empty()) flags |= 0x04;
    if (!h.name.empty()) flags |= 0x08;
    if (!h.comment.empty()) flags |= 0x10;
    std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
    if (!h.extra.empty()) {
        out += static_cast<char>(h.extra.size() & 0xFF);
        out += static_cast<char>((h.extra.size() >> 8) & 0xFF);
        out += h.extra;
    }
    if (!h.name.empty()) out += h.name + '\0';
    if (!h.comment.empty()) out += h.comment + '\0';
    if (h.header_crc) {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
        out += static_cast<char>(crc & 0xFF);
        out += static_cast<char>((crc >> 8) & 0xFF);
    }
    return out;
}

void put_le32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

class Deflater {
public:
    explicit Deflater(int strategy = Z_DEFAULT_STRATEGY) {
        if (deflateInit2(&zs_, strategy == Z_RLE ? 1 : 6, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
            throw std::runtime_error("deflateInit2");
    }
    ~Deflater() { deflateEnd(&zs_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::string run(std::string_view in, int flush) {
        std::string out;
        std::array<unsigned char, 16384> buf;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
        do {
            zs_.next_out = buf.data();
            zs_.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs_, flush);
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs_.avail_out);
        } while (zs_.avail_out == 0);
        return out;
    }

private:
    z_stream zs_{};
};

class BrotliEncoder {
public:
    BrotliEncoder() : st_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (!st_) throw std::runtime_error("BrotliEncoderCreateInstance");
        BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, 5);
    }
    ~BrotliEncoder() { BrotliEncoderDestroyInstance(st_); }
    BrotliEncoder(const BrotliEncoder&) = delete;
    BrotliEncoder& operator=(const BrotliEncoder&) = delete;

    std::string run(std::string_view in, BrotliEncoderOperation op) {
        std::string out;
        const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
        size_t avail_in = in.size();
        for (;;) {
            size_t avail_out = 0;
            BrotliEncoderCompressStream(st_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr);
            size_t size = 0;
            const uint8_t* data = BrotliEncoderTakeOutput(st_, &size);
            out.append(reinterpret_cast<const char*>(data), size);
            if (avail_in == 0 && !BrotliEncoderHasMoreOutput(st_) &&
                (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(st_)))
                break;
        }
        return out;
    }

private:
    BrotliEncoderState* st_;
};

}  // namespace

std::vector<std::string> compress_flushed(const std::vector<std::string>& pieces, Compression c,
                                          const GzipHeader& gzip) {
    std::vector<std::string> out;
    if (c == Compression::Brotli) {
        BrotliEncoder enc;
        for (const auto& p : pieces) out.push_back(enc.run(p, BROTLI_OPERATION_FLUSH));
        if (out.empty()) out.emplace_back();
        out.back() += enc.run({}, BROTLI_OPERATION_FINISH);
        return out;
    }
    Deflater d;
    uLong crc = crc32(0, nullptr, 0);
    uLong total = 0;
    for (const auto& p : pieces) {
        out.push_back(d.run(p, Z_SYNC_FLUSH));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
        total += p.size();
    }
    if (out.empty()) out.emplace_back();
    out.back() += d.run({}, Z_FINISH);
    if (c == Compression::Gzip) {
        out.front().insert(0, gzip_header_bytes(gzip));
        put_le32(out.back(), crc);
        put_le32(out.back(), total);
    }
    return out;
}

std::string compress_whole(std::string_view text, Compression c, const GzipHeader& gzip) {
    std::string out;
    for (const auto& p : compress_flushed({std::string(text)}, c, gzip)) out += p;
    return out;
}

std::string gzip_zeros(size_t size) {
    // Runs only, flushed after every 1 MiB block: once the window holds zeros, every further
    // block compresses to the same bytes, so they are made once and repeated.
    Deflater d(Z_RLE);
    constexpr size_t kBlock = 1 << 20;
    const std::string block(kBlock, '\0');
    std::string out = gzip_header_bytes({});
    const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(kBlock));
    uLong crc = crc32(0, nullptr, 0);
    std::string steady;
    size_t left = size;
    for (int i = 0; i < 3 && left >= kBlock; ++i, left -= kBlock) {
        std::string piece = d.run(block, Z_SYNC_FLUSH);
        if (i == 2 && piece != steady) throw std::runtime_error("deflate output of zero blocks is not steady");
        if (i == 1) steady = piece;
        out += piece;
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kBlock));
    }
    for (; left >= kBlock; left -= kBlock) {
        out += steady;
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kBlock));
    }
    out += d.run(std::string_view(block).substr(0, left), Z_FINISH);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(left));
    put_le32(out, crc);
    put_le32(out, static_cast<uLong>(size & 0xFFFFFFFFu));
    return out;
}

std::string chunked(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (p.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", p.size());
        out += size;
        out += p;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

std::vector<std::string> sse_events(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back("data: " + p + "\n\n");
    return out;
}

}  // namespace hv::test
