#pragma once
// A peer that answers every connection with canned bytes, for replies a real daemon never sends
// (odd status lines, cut or oversized bodies, garbage stream lines). It listens on a unix socket
// or on an ephemeral 127.0.0.1 port, reads the request up to its end (one line, or an HTTP head
// and its Content-Length body), records it, writes the reply and closes the connection.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hv::test {

class CannedPeer {
public:
    enum class Kind { Unix, Tcp };
    // Written in this order: `head`, `repeated` `repeat` times (a large reply without holding it
    // in memory), `tail`.
    struct Reply {
        std::string head;
        std::string repeated;
        std::size_t repeat = 0;
        std::string tail;
    };
    // A unix peer binds `path`; a TCP peer ignores it.
    CannedPeer(Kind kind, const std::filesystem::path& path = {});
    ~CannedPeer();
    CannedPeer(const CannedPeer&) = delete;
    CannedPeer& operator=(const CannedPeer&) = delete;

    // The reply to every later connection.
    void reply(Reply r);
    void reply(std::string bytes) { reply(Reply{std::move(bytes), {}, 0, {}}); }

    std::uint16_t port() const;
    const std::filesystem::path& path() const;
    // "http://127.0.0.1:<port>".
    std::string url() const;
    // The requests so far, as received.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::test
