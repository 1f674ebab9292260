#pragma once
// A syslog receiver over UDP for the tests, strict about RFC 5424: a thread takes every datagram
// sent to its port (into a large receive buffer, so a burst is not lost to the socket), and
// parse_rfc5424() reads one the way the RFC's grammar has it, refusing what a receiver such as
// rsyslog would store mangled (seven fraction digits, a missing structured-data field, a message
// that is no UTF-8).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::test {

// The fields of one RFC 5424 message.
struct Syslog5424 {
    int pri = 0;
    int version = 0;
    std::string timestamp, hostname, app_name, procid, msgid, structured_data;
    std::string msg;  // the rest after one space, "" when absent
};

// The message, or the first rule of the grammar it breaks (in `why`).
std::optional<Syslog5424> parse_rfc5424(std::string_view datagram, std::string* why = nullptr);

class SyslogReceiver {
public:
    // Binds 127.0.0.1 (port 0: the system picks one).
    explicit SyslogReceiver(uint16_t port = 0);
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Waits until at least `n` datagrams came, at most `limit`; true when they did.
    bool wait_for(size_t n, std::chrono::milliseconds limit) const;
    std::vector<std::string> datagrams() const;
    size_t count() const;

private:
    void run();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> got_;
    std::thread thread_;
};

}  // namespace hv::test
