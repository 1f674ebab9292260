#include "proxy/connect.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/digest.hpp"
#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace hv::forward_proxy {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kNonConnect = "non-CONNECT request: ";
constexpr std::string_view kEmptyHost = "empty CONNECT host";
constexpr std::string_view kHvpidPrefix = "hvpid-";
constexpr std::string_view kIdentityHeader = "Accept-Encoding: identity";

bool connect_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The word of `s` at or after `i` (white space skipped), `i` moved past it; empty at the end.
std::string_view connect_next_word(std::string_view s, std::size_t& i) {
    while (i < s.size() && connect_is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !connect_is_space(s[i])) ++i;
    return s.substr(start, i - start);
}

std::vector<std::string_view> connect_split_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (std::string_view w = connect_next_word(s, i); !w.empty(); w = connect_next_word(s, i)) out.push_back(w);
    return out;
}

// The first N words of `s` into `out`, without allocating; how many there were (at most N).
template <std::size_t N>
std::size_t connect_first_words(std::string_view s, std::string_view (&out)[N]) {
    std::size_t n = 0, i = 0;
    while (n < N) {
        const std::string_view w = connect_next_word(s, i);
        if (w.empty()) break;
        out[n++] = w;
    }
    return n;
}

char connect_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool connect_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (connect_lower(a[i]) != connect_lower(b[i])) return false;
    return true;
}

// A decimal (or hexadecimal) number of type T, with one optional leading "+", nothing else.
template <class T>
std::optional<T> connect_parse_unsigned(std::string_view s, int base = 10) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Standard alphabet, length a multiple of four, "=" only as correct padding, no stray bits.
std::optional<std::string> connect_strict_base64(std::string_view in) {
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (alpha) continue;
        if (c == '=' && i + 2 >= in.size()) continue;
        return std::nullopt;
    }
    if (in[in.size() - 2] == '=' && in.back() != '=') return std::nullopt;
    std::string out;
    if (!digest::base64_decode(in, out)) return std::nullopt;
    // Canonical form only: re-encoding must give the input back (rejects non-zero padding bits).
    if (digest::base64_encode(out) != in) return std::nullopt;
    return out;
}

// Lines as split at LF, a trailing CR removed.
template <class F>
void connect_for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// Directory entries of an open directory, read straight with getdents64 into a caller's buffer
// (readdir would allocate a buffer per directory). `f(name)` returns false to stop.
template <class F>
bool connect_each_entry(int dir_fd, char* buf, std::size_t size, F&& f) {
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir_fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        // struct linux_dirent64: d_ino (8 bytes), d_off (8), d_reclen (2), d_type (1), d_name.
        for (long off = 0; off + 19 < n;) {
            unsigned short reclen = 0;
            std::memcpy(&reclen, buf + off + 16, sizeof reclen);
            if (reclen == 0) return false;
            const char* name = buf + off + 19;
            off += reclen;
            if (!f(std::string_view(name))) return true;
        }
    }
}

// Scratch space of one blocking thread for directory listings: the /proc root's and one
// process's fd directory may be open at once.
struct ConnectScratch {
    char pids[32 * 1024];
    char fds[32 * 1024];
};
ConnectScratch& connect_scratch() {
    thread_local std::unique_ptr<ConnectScratch> s = std::make_unique<ConnectScratch>();
    return *s;
}

// A descriptor link refused for want of access: the kernel checks access to the process, not to
// the descriptor, so every other link of that process is refused too and need not be read.
bool connect_links_hidden(int err) { return err == EACCES || err == EPERM; }

// True when the fd directory of `pid` (under the open /proc root) holds a descriptor whose link
// reads exactly `link`.
bool connect_has_fd_on(int proc_fd, std::string_view pid, std::string_view link) {
    char path[64];
    if (pid.size() + 4 > sizeof path) return false;
    std::memcpy(path, pid.data(), pid.size());
    std::memcpy(path + pid.size(), "/fd", 4);
    UniqueFd dir(::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    bool found = false;
    char target[64];
    ConnectScratch& s = connect_scratch();
    connect_each_entry(dir.get(), s.fds, sizeof s.fds, [&](std::string_view name) {
        if (name.empty() || name[0] < '0' || name[0] > '9') return true;
        // Entries are NUL-terminated in the listing.
        const ssize_t r = ::readlinkat(dir.get(), name.data(), target, sizeof target);
        if (r < 0 && connect_links_hidden(errno)) return false;
        if (r > 0 && static_cast<std::size_t>(r) == link.size() && std::memcmp(target, link.data(), link.size()) == 0)
            found = true;
        return !found;
    });
    return found;
}

bool connect_is_pid_name(std::string_view name) {
    return !name.empty() && name[0] != '+' && connect_parse_unsigned<std::uint32_t>(name).has_value();
}

// Calls `f(pid_text)` for each process directory of the /proc root, in directory order, until it
// returns false. False when the root cannot be listed.
template <class F>
bool connect_each_pid(int proc_fd, F&& f) {
    UniqueFd dir(::openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    ConnectScratch& s = connect_scratch();
    return connect_each_entry(dir.get(), s.pids, sizeof s.pids, [&](std::string_view name) {
        return !connect_is_pid_name(name) || f(name);
    });
}

UniqueFd connect_open_root(const std::filesystem::path& proc_root) {
    return UniqueFd(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct ProcStat {
    std::string comm;
    std::uint32_t ppid = 0;
};

// The name and the parent of a process from its stat file under the open /proc root.
std::optional<ProcStat> connect_stat_of(int proc_fd, std::uint32_t pid) {
    char path[32];
    const int len = std::snprintf(path, sizeof path, "%u/stat", static_cast<unsigned>(pid));
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof path) return std::nullopt;
    UniqueFd fd(::openat(proc_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    char buf[4096];
    std::size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t r = ::read(fd.get(), buf + have, sizeof buf - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    const std::string_view stat(buf, have);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it ends at the last ')'.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view words[2];
    if (connect_first_words(stat.substr(close + 1), words) < 2) return std::nullopt;
    const auto ppid = connect_parse_unsigned<std::uint32_t>(words[1]);
    if (!ppid) return std::nullopt;
    return ProcStat{std::string(stat.substr(open + 1, close - open - 1)), *ppid};
}

std::string connect_socket_link(std::string_view inode) { return "socket:[" + std::string(inode) + "]"; }

}  // namespace

PreambleState preamble_state(std::string_view buffer) {
    if (buffer.find(kBlankLine) != std::string_view::npos) return PreambleState::Complete;
    if (buffer.size() > kPreambleMaxBytes) return PreambleState::TooLarge;
    return PreambleState::NeedMore;
}

Result<ConnectRequest> parse_connect(std::string_view preamble) {
    const std::string text = utf8::sanitize(preamble);
    std::string_view first = std::string_view(text).substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    const auto words = connect_split_words(first);
    const std::string_view method = words.empty() ? std::string_view{} : words[0];
    if (!connect_iequals(method, "CONNECT")) return fail(std::string(kNonConnect) + std::string(method));
    const std::string_view authority = words.size() > 1 ? words[1] : std::string_view{};

    ConnectRequest req;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        req.host = std::string(authority.substr(0, colon));
        req.port = connect_parse_unsigned<std::uint16_t>(authority.substr(colon + 1)).value_or(kDefaultConnectPort);
    } else {
        req.host = std::string(authority);
    }
    if (req.host.empty()) return fail(std::string(kEmptyHost));

    connect_for_each_line(text, [&](std::string_view line) {
        constexpr std::string_view kName = "proxy-authorization:";
        if (line.size() < kName.size() || !connect_iequals(line.substr(0, kName.size()), kName)) return true;
        req.auth_pid = hvpid_from_authorization(line);
        return false;  // only the first such line counts, whatever it holds
    });
    return req;
}

std::optional<std::uint32_t> hvpid_from_authorization(std::string_view header_line) {
    const auto words = connect_split_words(header_line);
    if (words.empty()) return std::nullopt;
    auto decoded = connect_strict_base64(words.back());
    if (!decoded || !utf8::is_valid(*decoded)) return std::nullopt;
    std::string_view cred = *decoded;
    if (!cred.starts_with(kHvpidPrefix)) return std::nullopt;
    cred.remove_prefix(kHvpidPrefix.size());
    return connect_parse_unsigned<std::uint32_t>(cred.substr(0, cred.find(':')));
}

std::optional<sse::LlmProvider> provider_from_host(std::string_view host) {
    const std::string h = utf8::to_lower(host);
    struct Row {
        std::string_view part;
        sse::LlmProvider provider;
    };
    static constexpr Row kRows[] = {
        {"anthropic", sse::LlmProvider::Anthropic},       {"generativelanguage", sse::LlmProvider::Google},
        {"cloudcode", sse::LlmProvider::Google},          {"aiplatform", sse::LlmProvider::Google},
        {"openai", sse::LlmProvider::OpenAi},             {"azure", sse::LlmProvider::OpenAi},
    };
    for (const Row& r : kRows)
        if (h.find(r.part) != std::string::npos) return r.provider;
    return std::nullopt;
}

std::optional<std::string> socket_inode_in_table(std::string_view table, std::uint16_t peer_port,
                                                 std::uint16_t proxy_port) {
    std::optional<std::string> found;
    auto port_of = [](std::string_view addr) {
        const std::size_t colon = addr.rfind(':');
        return connect_parse_unsigned<std::uint16_t>(colon == std::string_view::npos ? addr : addr.substr(colon + 1),
                                                     16);
    };
    connect_for_each_line(table, [&](std::string_view line) {
        // The first ten fields: "sl local rem st queues tr retrnsmt uid timeout inode".
        std::string_view f[10];
        if (connect_first_words(line, f) < 10) return true;
        if (port_of(f[1]) != peer_port || port_of(f[2]) != proxy_port) return true;
        if (f[9] == "0") return true;
        found = std::string(f[9]);
        return false;
    });
    return found;
}

namespace {

// The whole of a /proc table in one buffer of the calling thread, read in large pieces (the
// kernel fills each read as far as it can). None when it cannot be read.
std::optional<std::string_view> connect_read_table(const std::filesystem::path& path, std::size_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    thread_local std::unique_ptr<char[]> buf;
    thread_local std::size_t size = 0;
    if (!buf) {
        size = std::size_t{256} << 10;
        buf = std::make_unique<char[]>(size);
    }
    std::size_t have = 0;
    for (;;) {
        if (have == size) {
            if (size >= cap) break;
            const std::size_t grown = std::min(cap, size * 2);
            auto bigger = std::make_unique<char[]>(grown);
            std::memcpy(bigger.get(), buf.get(), have);
            buf = std::move(bigger);
            size = grown;
        }
        const ssize_t r = ::read(fd.get(), buf.get() + have, size - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        have += static_cast<std::size_t>(r);
    }
    return std::string_view(buf.get(), have);
}

constexpr std::size_t kTableCap = std::size_t{64} << 20;

// Whether `proc_root` is this system's own /proc: only then does the kernel's socket table
// (sock_diag) describe the same sockets as its net/tcp files.
bool connect_is_live_proc(const std::filesystem::path& proc_root) {
    return proc_root.lexically_normal() == std::filesystem::path("/proc");
}

}  // namespace

Result<std::optional<std::string>> sock_diag_socket_inode(const PeerSocket& peer) {
    auto facts = sock_diag::find(peer);
    if (!facts) return fail(std::move(facts.error()));
    if (!*facts) return std::optional<std::string>{};
    return std::optional<std::string>(std::to_string((*facts)->inode));
}

std::optional<std::string> table_socket_inode(std::uint16_t peer_port, std::uint16_t proxy_port,
                                              const std::filesystem::path& proc_root) {
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        const auto text = connect_read_table(proc_root / table, kTableCap);
        if (!text) continue;
        if (auto inode = socket_inode_in_table(*text, peer_port, proxy_port)) return inode;
    }
    return std::nullopt;
}

std::optional<std::string> find_peer_socket_inode(std::uint16_t peer_port, std::uint16_t proxy_port,
                                                  const std::filesystem::path& proc_root) {
    return table_socket_inode(peer_port, proxy_port, proc_root);
}

std::optional<std::string> find_peer_socket_inode(const PeerSocket& peer, const std::filesystem::path& proc_root) {
    if (connect_is_live_proc(proc_root)) {
        if (auto answer = sock_diag_socket_inode(peer)) return *answer;
    }
    return table_socket_inode(peer.local_port, peer.remote_port, proc_root);
}

namespace {

// One socket whose owner is looked for; `pid` is the first process found holding it.
struct OwnerAsk {
    std::string link;
    std::optional<std::uint32_t> pid;
    bool done = false;
};

// One pass over every process's descriptors, in directory order, answering every ask at once;
// it ends early once each has its first holder.
void connect_scan_owners(const std::filesystem::path& proc_root, std::vector<OwnerAsk*>& asks) {
    const UniqueFd root = connect_open_root(proc_root);
    if (!root) return;
    std::size_t open = asks.size();
    char path[64];
    char target[64];
    ConnectScratch& s = connect_scratch();
    connect_each_pid(root.get(), [&](std::string_view pid) {
        if (pid.size() + 4 > sizeof path) return true;
        std::memcpy(path, pid.data(), pid.size());
        std::memcpy(path + pid.size(), "/fd", 4);
        UniqueFd dir(::openat(root.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return true;
        connect_each_entry(dir.get(), s.fds, sizeof s.fds, [&](std::string_view name) {
            if (name.empty() || name[0] < '0' || name[0] > '9') return true;
            const ssize_t r = ::readlinkat(dir.get(), name.data(), target, sizeof target);
            if (r < 0 && connect_links_hidden(errno)) return false;  // on to the next process
            if (r <= 0) return true;
            const std::string_view got(target, static_cast<std::size_t>(r));
            for (OwnerAsk* a : asks)
                if (!a->pid && got == a->link) {
                    a->pid = connect_parse_unsigned<std::uint32_t>(pid);
                    --open;
                }
            return open != 0;
        });
        return open != 0;
    });
}

// Lookups waiting at the same time share passes: a lookup joins the queue, and whoever finds no
// pass running takes the whole queue into the next one. Each ask is answered by a pass that began
// after it was queued, so the answer is what a pass of its own would have found.
struct OwnerScans {
    std::mutex mu;
    std::condition_variable cv;
    bool scanning = false;
    std::vector<OwnerAsk*> queued;
};

OwnerScans& connect_owner_scans() {
    static OwnerScans scans;
    return scans;
}

}  // namespace

std::optional<std::uint32_t> socket_owner(std::string_view inode, const std::filesystem::path& proc_root) {
    OwnerAsk me{connect_socket_link(inode)};
    if (!connect_is_live_proc(proc_root)) {  // another root: a pass of its own
        std::vector<OwnerAsk*> one{&me};
        connect_scan_owners(proc_root, one);
        return me.pid;
    }
    OwnerScans& scans = connect_owner_scans();
    std::unique_lock lock(scans.mu);
    scans.queued.push_back(&me);
    while (!me.done) {
        if (scans.scanning) {
            scans.cv.wait(lock);
            continue;
        }
        scans.scanning = true;
        std::vector<OwnerAsk*> batch;
        batch.swap(scans.queued);
        lock.unlock();
        connect_scan_owners(proc_root, batch);
        lock.lock();
        for (OwnerAsk* a : batch) a->done = true;
        scans.scanning = false;
        scans.cv.notify_all();
    }
    return me.pid;
}

namespace {

// Deeper process trees than this are not climbed further.
constexpr int kMaxClimb = 256;

std::uint32_t connect_attribute(std::optional<std::uint32_t> auth_pid, const std::optional<std::string>& inode,
                                const std::filesystem::path& proc_root, const ClaimBound& bound) {
    if (!inode) return 0;
    const std::optional<std::uint32_t> claim = auth_pid && *auth_pid > 1 ? auth_pid : std::nullopt;
    if (claim) {
        const UniqueFd root = connect_open_root(proc_root);
        if (root && connect_has_fd_on(root.get(), std::to_string(*claim), connect_socket_link(*inode))) return *claim;
    }
    const auto owner = socket_owner(*inode, proc_root);
    if (!owner) return 0;
    if (!claim) return *owner;
    // The claim may name an ancestor of the owner, up to the first agent or session process.
    const UniqueFd root = connect_open_root(proc_root);
    if (!root) return *owner;
    std::uint32_t p = *owner;
    for (int depth = 0; depth < kMaxClimb; ++depth) {
        const auto st = connect_stat_of(root.get(), p);
        if (!st || (bound && bound(p, st->comm)) || st->ppid <= 1) break;
        if (st->ppid == *claim) return *claim;
        p = st->ppid;
    }
    return *owner;
}

}  // namespace

std::uint32_t attribute_tunnel_pid(std::optional<std::uint32_t> auth_pid, std::uint16_t peer_port,
                                   const std::filesystem::path& proc_root, std::uint16_t proxy_port,
                                   const ClaimBound& bound) {
    return connect_attribute(auth_pid, find_peer_socket_inode(peer_port, proxy_port, proc_root), proc_root, bound);
}

std::uint32_t attribute_tunnel_pid(std::optional<std::uint32_t> auth_pid, const PeerSocket& peer,
                                   const std::filesystem::path& proc_root, const ClaimBound& bound) {
    return connect_attribute(auth_pid, find_peer_socket_inode(peer, proc_root), proc_root, bound);
}

std::optional<std::string> rewrite_accept_encoding(std::string_view message) {
    const std::size_t head_end = message.find(kBlankLine);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = message.substr(0, head_end);
    constexpr std::string_view kName = "accept-encoding:";
    std::size_t match = std::string_view::npos;
    for (std::size_t i = 0; i + kName.size() <= head.size(); ++i)
        if (connect_iequals(head.substr(i, kName.size()), kName)) {
            match = i;
            break;
        }
    if (match == std::string_view::npos) return std::nullopt;
    std::size_t line_end = head.find("\r\n", match);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string out;
    out.reserve(message.size() + kIdentityHeader.size());
    out.append(message.substr(0, match));
    out.append(kIdentityHeader);
    out.append(message.substr(line_end));
    return out;
}

}  // namespace hv::forward_proxy
