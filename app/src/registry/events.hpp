#pragma once
// What command bodies need to send named events to the page.
#include <cstddef>
#include <string>
#include <string_view>

namespace hv::app {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is one serialised JSON value. Thread-safe; events reach the page in the
    // order they were emitted.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Events emitted and not yet handed to the page (producers that can wait use it to slow down).
    virtual size_t backlog() const { return 0; }
};

}  // namespace hv::app
