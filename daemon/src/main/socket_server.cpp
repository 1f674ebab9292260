#include "main/socket_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>

#include "analyzer/engines.hpp"
#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "main/fatal.hpp"

namespace hv::daemon {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

// Waiting for the socket server component: connections are accepted and closed at once; its
// request handling, peer check and broadcast take this loop's place.
async::Task<void> accept_loop(std::shared_ptr<Acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    }
}

}  // namespace

Result<SocketServer> bind_socket_server(const async::Executor& ex, const std::filesystem::path& path,
                                        std::shared_ptr<policy::NetworkPolicy> network_policy,
                                        std::shared_ptr<secrets::DlpEngine> dlp) {
    (void)::unlink(path.c_str());
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(Error::os(ec.value(), "create socket directory " + dir.string()));
    }

    auto acceptor = std::make_shared<Acceptor>(ex);
    boost::system::error_code ec;
    acceptor->open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::os(ec.value(), "bind " + path.string()));

    if (::chmod(path.c_str(), 0666) != 0) log::warn(kSocketPermissions, {{"err", Error::os(errno)}});
    log::info(kIpcListening, {{"path", path}});

    auto timeline = analyzer::Timeline::open_with_fallback(analyzer::Timeline::default_dir());
    // The error already says "timeline init failed".
    if (!timeline) throw FatalError(timeline.error().to_string());

    SocketServer out;
    out.timeline = std::make_shared<analyzer::Timeline>(std::move(*timeline));
    out.intent_diff = std::make_shared<analyzer::IntentDiffEngine>();
    out.listener = acceptor;
    async::spawn(ex, accept_loop(acceptor), "ipc accept loop");
    return out;
}

}  // namespace hv::daemon
