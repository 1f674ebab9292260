#pragma once
// Line framing of the local socket: reading the one request line of a connection, and writing
// whole lines.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"

namespace hv::ipc {

using Socket = boost::asio::local::stream_protocol::socket;

// Bounds on what one connection may cost the daemon.
struct Limits {
    // Longest request line, its line end not counted.
    std::size_t max_line = 1024 * 1024;
    // A connection that sends nothing for this long while a request is awaited, or does not take
    // its reply for this long, is closed.
    std::chrono::milliseconds idle_timeout{30'000};
    // Connections served at once; further ones are closed at once until one ends.
    std::size_t max_connections = 512;
    // Size of one read from the socket.
    std::size_t read_chunk = 8192;
};

struct ReadOutcome {
    enum class Status {
        Line,     // `line` holds the request line, without "\n" or "\r\n"
        Eof,      // the stream ended before any byte
        TooLong,  // the line is longer than Limits::max_line; `error` tells so
        Failed,   // read error, idle timeout or a line that is not UTF-8; `error` tells which
    };
    Status status = Status::Eof;
    std::string line;
    Error error;
};

// Reads the first line of the connection. A "\r" right before the "\n" is dropped; a last line
// ended by the end of the stream instead of "\n" still counts. Bytes after the line are left unread.
boost::asio::awaitable<ReadOutcome> read_request_line(Socket& socket, const Limits& limits);

// Writes the whole text; an error (also a write that takes no byte) is returned. With a timeout,
// a write that does not finish within it fails.
boost::asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view text);
boost::asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view text,
                                               std::chrono::milliseconds timeout);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace hv::ipc
