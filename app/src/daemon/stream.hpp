#pragma once
// The live event stream: a subscription on the daemon's socket whose lines reach the page as
// "security-event", with "daemon-connected" telling whether the subscription stands.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "registry/events.hpp"

namespace hv::app::daemon {

// What one stream line becomes: the serialised "security-event" payload (nothing: dropped), and
// whether it is the daemon's acknowledgement of the subscription.
struct StreamLine {
    std::optional<std::string> payload;
    bool subscribed = false;
};
StreamLine convert_stream_line(std::string_view line);

class EventStream {
public:
    // A line longer than this ends the connection.
    static constexpr size_t kMaxLine = size_t{64} << 20;
    // Events not yet taken by the page beyond which the reader waits.
    static constexpr size_t kMaxBacklog = 1024;

    explicit EventStream(EventSink& sink);
    // Stops the task (a wait or read in progress ends) and joins its thread.
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Starts the task on a thread of its own the first time; later calls start nothing.
    // True when this call started it.
    bool start();

private:
    void run();
    void read_connection(int fd);
    void emit_connected(bool up);
    void emit_event(std::string payload);
    bool sleep_for(std::chrono::milliseconds d);

    EventSink& sink_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace hv::app::daemon
