#include "pipeline/test_feed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/cloexec.hpp"
#include "common/counted_warn.hpp"
#include "common/socket_file.hpp"
#include "common/log.hpp"
#include "common/protocol.hpp"
#include "ebpf_loader/queue_drops.hpp"
#include "ipc/admission.hpp"

namespace hv::pipeline {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

json::ReadResult<ebpf_loader::DriverMessage> parse_driver_message(std::string_view line) {
    return json::from_json<ebpf_loader::DriverMessage>(line);
}

namespace {

// What a feed does with one line: empty when it was queued, else the error text to send back.
using FeedLineHandler = std::function<std::string(std::string_view)>;

// `drops`: where a line lost to a full queue is counted besides.
template <class T>
std::string offer_to_queue(const async::Sender<T>& queue, T item, ebpf_loader::KernelQueueDrops* drops = nullptr) {
    switch (queue.try_send(std::move(item))) {
        case async::TrySend::Sent: return {};
        case async::TrySend::Full:
            if (drops) drops->add();
            return std::string(kFeedQueueFull);
        case async::TrySend::Closed: break;
    }
    return std::string(kFeedQueueClosed);
}

asio::awaitable<void> feed_reply_error(local::socket& socket, std::string text) {
    std::string line = DaemonMessage::error(std::move(text)).to_json();
    line.push_back('\n');
    co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve_feed_connection(local::socket socket, std::shared_ptr<FeedLineHandler> handle) {
    std::string buffer;
    // A read takes what the buffer has room for, so room for many lines lets one read take them.
    buffer.reserve(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kFeedMaxLine + 1), '\n',
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::not_found) {
            co_await feed_reply_error(socket, std::string(kFeedLineTooLong));
            co_return;
        }
        // A last line without its "\n" still counts.
        if (ec && buffer.empty()) co_return;
        // Every whole line read so far is queued before the next read, as the kernel's ring
        // buffer hands over all it holds at once: a burst reaches the loop as a backlog.
        std::size_t take = ec ? buffer.size() : n;
        std::size_t at = 0;
        while (take > 0) {
            std::string_view line(buffer.data() + at, take);
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find_first_not_of(" \t") != std::string_view::npos) {
                if (std::string err = (*handle)(line); !err.empty()) co_await feed_reply_error(socket, std::move(err));
            }
            at += take;
            const std::size_t nl = buffer.find('\n', at);
            take = nl == std::string::npos ? 0 : nl + 1 - at;
        }
        buffer.erase(0, at);
        if (ec) co_return;
    }
}

asio::awaitable<void> feed_accept_loop(std::shared_ptr<local::acceptor> acceptor, std::shared_ptr<FeedLineHandler> handle) {
    const uid_t self = ::geteuid();
    asio::steady_timer pause(acceptor->get_executor());
    CountedWarn failures;
    for (;;) {
        auto [ec, socket] = co_await cloexec::accept(*acceptor, local(), acceptor->get_executor());
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors: pause instead of spinning, and say so once a minute.
            if (std::uint64_t n = 0; failures.note(n))
                log::warn("test feed cannot accept a connection", {{"err", ec.message()}, {"failed", n}});
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto peer = ipc::peer_uid(socket.native_handle());
        if (!peer || (*peer != 0 && *peer != self)) continue;  // closed at once
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_feed_connection(std::move(socket), handle), asio::detached);
    }
}

Result<void> listen_feed(const async::Executor& ex, const std::filesystem::path& path, FeedLineHandler handle) {
    if (auto cleared = clear_socket_path(path); !cleared) return fail(std::move(cleared.error()));
    auto acceptor = std::make_shared<local::acceptor>(ex);
    boost::system::error_code ec;
    cloexec::open(*acceptor, local(), ec);
    // Until the chmod below only the peer check keeps others out (the umask is process-wide, so
    // it is not narrowed here while other threads create files).
    if (!ec) acceptor->bind(local::endpoint(path.string()), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::os(ec.value(), "bind " + path.string()));
    if (::chmod(path.c_str(), 0600) != 0) return fail(Error::os(errno, "chmod " + path.string()));
    async::spawn(ex, feed_accept_loop(std::move(acceptor), std::make_shared<FeedLineHandler>(std::move(handle))),
                 "test_feed " + path.filename().string());
    return {};
}

}  // namespace

Result<void> start_test_feeds(const async::Executor& ex, const std::filesystem::path& dir,
                              async::Sender<ebpf_loader::DriverMessage> kernel_events,
                              async::Sender<SecurityEvent> proxy_events) {
    std::error_code fec;
    std::filesystem::create_directories(dir, fec);
    if (fec) return fail(Error::os(fec.value(), "create " + dir.string()));
    auto kernel = listen_feed(ex, dir / kKernelFeedSocket, [q = std::move(kernel_events)](std::string_view line) {
        auto message = parse_driver_message(line);
        if (!message) return message.error().to_string();
        // Counted as the poll task counts the records it cannot queue.
        return offer_to_queue(q, std::move(*message), &ebpf_loader::kernel_queue_drops());
    });
    if (!kernel) return kernel;
    return listen_feed(ex, dir / kProxyFeedSocket, [q = std::move(proxy_events)](std::string_view line) {
        auto event = SecurityEvent::from_json(line);
        if (!event) return event.error().to_string();
        return offer_to_queue(q, std::move(*event));
    });
}

}  // namespace hv::pipeline
