#pragma once
// Test feeds: with HALVORIN_TEST_ROOT set, start-up listens on two unix sockets under that root
// through which a test drives the daemon as its producers would. Each line sent to
// "kernel-feed.sock" is one DriverMessage in JSON (members named as its fields, optional ones may
// be left out) and goes to kernel_event_queue; each line sent to "proxy-feed.sock" is one
// SecurityEvent in its JSON form and goes to proxy_event_queue. Lines are offered with try_send,
// as the eBPF poll task and the proxies do; a line that is not queued (unreadable, queue full or
// closed) gets one error line back ({"type":"error","message":...}), an accepted line gets nothing;
// a kernel-feed line lost to a full queue is counted as the poll task counts its records.
// Never started in production: the root variable is for tests only.
#include <filesystem>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "ebpf_loader/driver_message.hpp"

namespace hv::pipeline {

inline constexpr std::string_view kKernelFeedSocket = "kernel-feed.sock";
inline constexpr std::string_view kProxyFeedSocket = "proxy-feed.sock";
inline constexpr std::string_view kFeedQueueFull = "queue full";
inline constexpr std::string_view kFeedQueueClosed = "queue closed";
inline constexpr std::string_view kFeedLineTooLong = "line too long";
inline constexpr std::size_t kFeedMaxLine = std::size_t{1} << 20;

// One feed line read as a DriverMessage (unknown members are refused, so a misspelt one shows).
json::ReadResult<ebpf_loader::DriverMessage> parse_driver_message(std::string_view line);

// Binds both sockets in `dir` (created when missing; sockets mode 0600, peers admitted when their
// uid is 0 or the daemon's own) and serves them on `ex` for the life of the process.
Result<void> start_test_feeds(const async::Executor& ex, const std::filesystem::path& dir,
                              async::Sender<ebpf_loader::DriverMessage> kernel_events,
                              async::Sender<SecurityEvent> proxy_events);

}  // namespace hv::pipeline

namespace hv::json {

template <>
struct Record<ebpf_loader::DriverMessage> {
    using M = ebpf_loader::DriverMessage;
    static constexpr std::string_view name = "DriverMessage";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(
        field("process", &M::process), field("path", &M::path, SkipIfNone), field("dest_ip", &M::dest_ip, SkipIfNone),
        field("exec_args", &M::exec_args, SkipIfNone), field("dest_port", &M::dest_port, SkipIfNone),
        field("event_type", &M::event_type), field("pid", &M::pid), field("uid", &M::uid),
        field("blocked", &M::blocked));
};

}  // namespace hv::json
