#include "ipc/framing.hpp"

#include <cerrno>
#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace hv::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec, std::string_view what) {
    if (ec.category() == boost::system::system_category()) return Error::os(ec.value(), what);
    return Error(std::string(what) + ": " + ec.message());
}

ReadOutcome failed(Error e) {
    ReadOutcome out;
    out.status = ReadOutcome::Status::Failed;
    out.error = std::move(e);
    return out;
}

ReadOutcome too_long(std::size_t max) {
    ReadOutcome out;
    out.status = ReadOutcome::Status::TooLong;
    out.error = Error("request line longer than " + std::to_string(max) + " bytes");
    return out;
}

ReadOutcome finish(std::string line) {
    if (!valid_utf8(line)) return failed(Error("stream did not contain valid UTF-8"));
    ReadOutcome out;
    out.status = ReadOutcome::Status::Line;
    out.line = std::move(line);
    return out;
}

}  // namespace

asio::awaitable<ReadOutcome> read_request_line(Socket& socket, const Limits& limits) {
    std::string pending;
    std::vector<char> chunk(limits.read_chunk ? limits.read_chunk : 8192);
    asio::steady_timer idle(socket.get_executor());
    for (;;) {
        idle.expires_after(limits.idle_timeout);
        auto done = co_await (socket.async_read_some(asio::buffer(chunk), kAwait) || idle.async_wait(kAwait));
        if (done.index() == 1) {
            co_return failed(Error("no request within " + std::to_string(limits.idle_timeout.count()) + " ms"));
        }
        auto [ec, n] = std::get<0>(done);
        const std::size_t searched = pending.size();
        pending.append(chunk.data(), n);
        if (auto nl = pending.find('\n', searched); nl != std::string::npos) {
            pending.resize(nl);
            if (!pending.empty() && pending.back() == '\r') pending.pop_back();
            if (pending.size() > limits.max_line) co_return too_long(limits.max_line);
            co_return finish(std::move(pending));
        }
        // Room for one "\r" that a following "\n" would drop.
        if (pending.size() > limits.max_line + 1) co_return too_long(limits.max_line);
        if (ec == asio::error::eof) {
            if (pending.empty()) co_return ReadOutcome{};
            if (pending.size() > limits.max_line) co_return too_long(limits.max_line);
            co_return finish(std::move(pending));
        }
        if (ec) co_return failed(io_error(ec, "read"));
    }
}

asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), kAwait);
    if (ec) co_return fail(io_error(ec, "write"));
    if (n != text.size()) co_return fail(Error::os(EPIPE, "write"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view text, std::chrono::milliseconds timeout) {
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(timeout);
    auto done = co_await (asio::async_write(socket, asio::buffer(text.data(), text.size()), kAwait) ||
                          deadline.async_wait(kAwait));
    if (done.index() == 1) co_return fail("reply not taken within " + std::to_string(timeout.count()) + " ms");
    auto [ec, n] = std::get<0>(done);
    if (ec) co_return fail(io_error(ec, "write"));
    if (n != text.size()) co_return fail(Error::os(EPIPE, "write"));
    co_return Result<void>{};
}

bool valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    while (i < len) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (len - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace hv::ipc
