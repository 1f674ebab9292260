#pragma once
// A bounded event queue for tests of producers that offer events without waiting: hand out
// `sender()`, then take what was offered with `drain()`. Nothing runs the queue's executor.
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "common/event.hpp"

namespace hv::test {

class EventProbe {
public:
    explicit EventProbe(std::size_t capacity = 16) : q_(async::make_queue<SecurityEvent>(io_.get_executor(), capacity)) {}
    const async::Sender<SecurityEvent>& sender() const { return q_.first; }
    std::vector<SecurityEvent> drain() {
        std::vector<SecurityEvent> out;
        while (auto e = q_.second.try_receive()) out.push_back(std::move(*e));
        return out;
    }

private:
    boost::asio::io_context io_;
    std::pair<async::Sender<SecurityEvent>, async::Receiver<SecurityEvent>> q_;
};

}  // namespace hv::test
