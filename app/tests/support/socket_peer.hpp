#pragma once
// A unix-socket peer standing in for the daemon's socket: it accepts connections one after the
// other on its own thread and hands each to the test's handler, which may read and write as it
// likes. The connection is closed when the handler returns.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace hv::app::test {

class SocketPeer {
public:
    using Handler = std::function<void(int fd)>;
    SocketPeer(std::filesystem::path path, Handler handler);
    ~SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int connections() const { return connections_.load(); }
    bool stopping() const { return stop_.load(); }

    // Helpers for handlers.
    static bool write_all(int fd, std::string_view bytes);
    // One line without its "\n"; "" at the end of the stream or after `timeout_ms`.
    static std::string read_line(int fd, int timeout_ms = 5000);

private:
    std::filesystem::path path_;
    Handler handler_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace hv::app::test
