#pragma once
// Sockets that are close-on-exec from the moment they exist. Asio opens and accepts without the
// flag, so a child started by another thread in between would inherit a listener or a client's
// connection; these make the descriptor with SOCK_CLOEXEC (socket, accept4) and hand it to Asio.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace hv::cloexec {

// Opens `s` (a socket or an acceptor) for `protocol`, like s.open(protocol, ec).
template <class Socket, class Protocol>
void open(Socket& s, const Protocol& protocol, boost::system::error_code& ec) {
    ec = {};
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    s.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// One accepted connection on `ex`, like acceptor.async_accept(ex, as_tuple(use_awaitable)):
// accept4 with SOCK_CLOEXEC, waiting for the listener to be readable when nothing is queued.
template <class Acceptor, class Protocol, class Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Protocol::socket>> accept(Acceptor& acceptor,
                                                                                                 const Protocol& protocol,
                                                                                                 Executor ex) {
    using Socket = typename Protocol::socket;
    boost::system::error_code ec;
    if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
    if (ec) co_return std::tuple{ec, Socket(ex)};
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Socket s(ex);
            s.assign(protocol, fd, ec);
            if (ec) ::close(fd);
            co_return std::tuple{ec, std::move(s)};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            co_return std::tuple{boost::system::error_code(err, boost::system::system_category()), Socket(ex)};
        auto [wec] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
        if (wec) co_return std::tuple{wec, Socket(ex)};
        if (!acceptor.is_open()) co_return std::tuple{boost::system::error_code(boost::asio::error::operation_aborted), Socket(ex)};
    }
}

}  // namespace hv::cloexec
