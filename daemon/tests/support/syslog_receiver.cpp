#include "support/syslog_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace hv::test {
namespace {

bool digits(std::string_view s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// FULL-DATE "T" FULL-TIME, TIME-SECFRAC of 1 to 6 digits, "Z" or a numeric offset; or NILVALUE.
bool timestamp_ok(std::string_view t, std::string* why) {
    auto no = [&](const char* rule) {
        if (why) *why = rule;
        return false;
    };
    if (t == "-") return true;
    if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
        t[10] != 'T' || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
        return no("TIMESTAMP: not FULL-DATE T PARTIAL-TIME");
    size_t i = 19;
    if (t[i] == '.') {
        size_t n = 0;
        while (i + 1 + n < t.size() && t[i + 1 + n] >= '0' && t[i + 1 + n] <= '9') ++n;
        if (n == 0 || n > 6) return no("TIMESTAMP: TIME-SECFRAC holds 1 to 6 digits");
        i += 1 + n;
    }
    const std::string_view off = t.substr(i);
    if (off == "Z") return true;
    if (off.size() == 6 && (off[0] == '+' || off[0] == '-') && digits(off, 1, 2) && off[3] == ':' && digits(off, 4, 2))
        return true;
    return no("TIMESTAMP: TIME-OFFSET is Z or +hh:mm");
}

// 1 to `max` printable US-ASCII characters (33 to 126).
bool printusascii(std::string_view s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (unsigned char c : s)
        if (c < 33 || c > 126) return false;
    return true;
}

}  // namespace

std::optional<Syslog5424> parse_rfc5424(std::string_view d, std::string* why) {
    auto no = [&](const char* rule) -> std::optional<Syslog5424> {
        if (why && why->empty()) *why = rule;
        return std::nullopt;
    };
    Syslog5424 m;
    if (d.empty() || d[0] != '<') return no("PRI: no '<'");
    size_t i = 1, n = 0;
    while (i + n < d.size() && n < 4 && d[i + n] >= '0' && d[i + n] <= '9') ++n;
    if (n == 0 || n > 3 || i + n >= d.size() || d[i + n] != '>') return no("PRI: 1 to 3 digits and '>'");
    m.pri = std::stoi(std::string(d.substr(i, n)));
    if (m.pri > 191 || (n > 1 && d[i] == '0')) return no("PRI: PRIVAL 0 to 191");
    i += n + 1;
    n = 0;
    while (i + n < d.size() && n < 4 && d[i + n] >= '0' && d[i + n] <= '9') ++n;
    if (n == 0 || n > 3 || d[i] == '0') return no("VERSION: NONZERO-DIGIT 0*2DIGIT");
    m.version = std::stoi(std::string(d.substr(i, n)));
    i += n;
    // The header fields, each after one space.
    auto field = [&](std::string& out) {
        if (i >= d.size() || d[i] != ' ') return false;
        const size_t start = ++i;
        while (i < d.size() && d[i] != ' ') ++i;
        out = std::string(d.substr(start, i - start));
        return true;
    };
    if (!field(m.timestamp)) return no("HEADER: no TIMESTAMP");
    if (!timestamp_ok(m.timestamp, why)) return std::nullopt;
    if (!field(m.hostname) || !printusascii(m.hostname, 255)) return no("HOSTNAME: 1 to 255 PRINTUSASCII");
    if (!field(m.app_name) || !printusascii(m.app_name, 48)) return no("APP-NAME: 1 to 48 PRINTUSASCII");
    if (!field(m.procid) || !printusascii(m.procid, 128)) return no("PROCID: 1 to 128 PRINTUSASCII");
    if (!field(m.msgid) || !printusascii(m.msgid, 32)) return no("MSGID: 1 to 32 PRINTUSASCII");
    // STRUCTURED-DATA: NILVALUE or one or more SD-ELEMENTs.
    if (i >= d.size() || d[i] != ' ') return no("STRUCTURED-DATA: missing");
    const size_t sd_start = ++i;
    if (i < d.size() && d[i] == '-') {
        ++i;
    } else {
        if (i >= d.size() || d[i] != '[') return no("STRUCTURED-DATA: NILVALUE or SD-ELEMENT");
        while (i < d.size() && d[i] == '[') {
            bool quoted = false;
            for (++i; i < d.size(); ++i) {
                if (quoted && d[i] == '\\') {
                    ++i;
                    continue;
                }
                if (d[i] == '"') quoted = !quoted;
                if (!quoted && d[i] == ']') break;
            }
            if (i >= d.size()) return no("STRUCTURED-DATA: SD-ELEMENT not closed");
            ++i;
        }
    }
    m.structured_data = std::string(d.substr(sd_start, i - sd_start));
    if (i < d.size()) {
        if (d[i] != ' ') return no("MSG: not after one space");
        m.msg = std::string(d.substr(i + 1));
        if (!utf8::is_valid(m.msg)) return no("MSG: not UTF-8");
    }
    return m;
}

SyslogReceiver::SyslogReceiver(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Room for a burst of thousands of datagrams while the thread is not scheduled.
    int bytes = 32 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

SyslogReceiver::~SyslogReceiver() {
    if (thread_.joinable()) {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

void SyslogReceiver::run() {
    std::string buf(65536, '\0');
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        std::lock_guard lk(mu_);
        got_.emplace_back(buf.data(), static_cast<size_t>(n));
    }
}

bool SyslogReceiver::wait_for(size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> SyslogReceiver::datagrams() const {
    std::lock_guard lk(mu_);
    return got_;
}

size_t SyslogReceiver::count() const {
    std::lock_guard lk(mu_);
    return got_.size();
}

}  // namespace hv::test
