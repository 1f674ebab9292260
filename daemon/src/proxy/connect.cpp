#include "proxy/connect.hpp"

#include <charconv>
#include <dirent.h>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/digest.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::forward_proxy {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kNonConnect = "non-CONNECT request: ";
constexpr std::string_view kEmptyHost = "empty CONNECT host";
constexpr std::string_view kHvpidPrefix = "hvpid-";
constexpr std::string_view kIdentityHeader = "Accept-Encoding: identity";

bool connect_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> connect_split_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && connect_is_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !connect_is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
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

bool connect_has_fd_on(const std::filesystem::path& proc_root, std::string_view pid, std::string_view link) {
    const std::string fd_dir = (proc_root / std::string(pid) / "fd").string();
    DIR* d = ::opendir(fd_dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        auto target = procfs::read_link(fd_dir + "/" + std::string(name), 4096);
        if (target && *target == link) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::vector<std::uint32_t> connect_list_pids(const std::filesystem::path& proc_root) {
    std::vector<std::uint32_t> out;
    DIR* d = ::opendir(proc_root.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (auto pid = connect_parse_unsigned<std::uint32_t>(e->d_name); pid && e->d_name[0] != '+') out.push_back(*pid);
    ::closedir(d);
    return out;
}

std::optional<std::uint32_t> connect_parent_of(const std::filesystem::path& proc_root, std::uint32_t pid) {
    auto stat = procfs::read_file((proc_root / std::to_string(pid) / "stat").string(), 4096);
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so start after the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto words = connect_split_words(std::string_view(*stat).substr(close + 1));
    if (words.size() < 2) return std::nullopt;
    return connect_parse_unsigned<std::uint32_t>(words[1]);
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
        const auto f = connect_split_words(line);
        if (f.size() < 10) return true;
        if (port_of(f[1]) != peer_port || port_of(f[2]) != proxy_port) return true;
        if (f[9] == "0") return true;
        found = std::string(f[9]);
        return false;
    });
    return found;
}

std::optional<std::string> find_peer_socket_inode(std::uint16_t peer_port, std::uint16_t proxy_port,
                                                  const std::filesystem::path& proc_root) {
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        auto text = procfs::read_file((proc_root / table).string(), std::size_t{64} << 20);
        if (!text) continue;
        if (auto inode = socket_inode_in_table(*text, peer_port, proxy_port)) return inode;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(std::string_view inode, const std::filesystem::path& proc_root) {
    const std::string link = connect_socket_link(inode);
    for (std::uint32_t pid : connect_list_pids(proc_root))
        if (connect_has_fd_on(proc_root, std::to_string(pid), link)) return pid;
    return std::nullopt;
}

bool pid_tree_holds_socket(std::uint32_t pid, std::string_view inode, const std::filesystem::path& proc_root) {
    const std::string link = connect_socket_link(inode);
    if (connect_has_fd_on(proc_root, std::to_string(pid), link)) return true;
    // Descendants: one pass over the parent links, then a walk down from `pid`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parent_of;  // (child, parent)
    for (std::uint32_t p : connect_list_pids(proc_root))
        if (auto pp = connect_parent_of(proc_root, p)) parent_of.emplace_back(p, *pp);
    std::unordered_set<std::uint32_t> tree{pid};
    std::vector<std::uint32_t> frontier{pid};
    while (!frontier.empty()) {
        const std::uint32_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [child, pp] : parent_of) {
            if (pp != parent || !tree.insert(child).second) continue;
            if (connect_has_fd_on(proc_root, std::to_string(child), link)) return true;
            frontier.push_back(child);
        }
    }
    return false;
}

std::uint32_t attribute_tunnel_pid(std::optional<std::uint32_t> auth_pid, std::uint16_t peer_port,
                                   const std::filesystem::path& proc_root, std::uint16_t proxy_port) {
    const auto inode = find_peer_socket_inode(peer_port, proxy_port, proc_root);
    if (!inode) return 0;
    if (auth_pid && *auth_pid != 0 && pid_tree_holds_socket(*auth_pid, *inode, proc_root)) return *auth_pid;
    return socket_owner(*inode, proc_root).value_or(0);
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
