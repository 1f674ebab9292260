#pragma once
// The parts of the forward proxy that need no sockets: the CONNECT preamble, the proxy
// credentials, the provider of a tunnel's host, the owner of an agent's loopback socket and the
// Accept-Encoding rewrite of language-model requests. Kept free of Asio and OpenSSL.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sock_diag.hpp"
#include "proxy/sse.hpp"

namespace hv::forward_proxy {

// The preamble is read in pieces of at most this size...
inline constexpr std::size_t kPreambleReadPiece = 256;
// ...and refused once it holds more than this without its blank line.
inline constexpr std::size_t kPreambleMaxBytes = 8192;
inline constexpr std::uint16_t kDefaultConnectPort = 443;
inline constexpr std::string_view kListenAddress = "127.0.0.1:7710";
inline constexpr std::uint16_t kProxyPort = 7710;

struct ConnectRequest {
    std::string host;  // as sent (no case change, brackets of an IPv6 literal kept)
    std::uint16_t port = kDefaultConnectPort;
    std::optional<std::uint32_t> auth_pid;  // from "hvpid-<pid>" proxy credentials
};

enum class PreambleState { NeedMore, Complete, TooLarge };

// What to do after a piece was appended to `buffer`: the blank line is looked for first, so a
// preamble whose blank line arrives in the read that passes the limit is still accepted.
PreambleState preamble_state(std::string_view buffer);

// Parses a complete preamble. Errors: "non-CONNECT request: <method>", "empty CONNECT host".
Result<ConnectRequest> parse_connect(std::string_view preamble);

// The pid of "hvpid-<pid>[:...]" credentials carried in the last word of a Proxy-Authorization
// value (strict, padded standard base64), or none.
std::optional<std::uint32_t> hvpid_from_authorization(std::string_view header_line);

// The provider family of a tunnel's host; never Local.
std::optional<sse::LlmProvider> provider_from_host(std::string_view host);

// The inode text of the socket in a /proc/net/tcp{,6} table whose local port is `peer_port`
// and whose remote port is `proxy_port`; lines with inode "0" are passed over.
std::optional<std::string> socket_inode_in_table(std::string_view table, std::uint16_t peer_port,
                                                 std::uint16_t proxy_port);

// The agent's end of a TCP connection to the proxy: its own address and port (the proxy's peer)
// and the proxy's (its remote).
using PeerSocket = sock_diag::TcpEnd;

// The inode of that socket from the kernel's socket table (NETLINK_SOCK_DIAG, looked up by its
// whole address, no dump): none when there is no such connection or it has no inode (closed).
// An error when the kernel cannot be asked (the caller reads the text tables instead).
Result<std::optional<std::string>> sock_diag_socket_inode(const PeerSocket& peer);

// The inode from the text tables `proc_root`/net/tcp, then net/tcp6, matched by the two ports
// only (socket_inode_in_table).
std::optional<std::string> table_socket_inode(std::uint16_t peer_port, std::uint16_t proxy_port,
                                              const std::filesystem::path& proc_root);

// The socket inode of the agent's end of a connection to the proxy (tcp, then tcp6): from the
// text tables by ports.
std::optional<std::string> find_peer_socket_inode(std::uint16_t peer_port, std::uint16_t proxy_port,
                                                  const std::filesystem::path& proc_root);

// The same for a connection known by its whole address: for the system's own /proc the kernel is
// asked through sock_diag (O(1), where each text table walks the whole connection hash), with the
// tables as the fallback when it cannot answer; any other root (a test's) is read from its tables.
std::optional<std::string> find_peer_socket_inode(const PeerSocket& peer, const std::filesystem::path& proc_root);

// The first process (directory order) with a descriptor on "socket:[<inode>]".
std::optional<std::uint32_t> socket_owner(std::string_view inode, const std::filesystem::path& proc_root);

// Whether a process (its pid and its name from the stat file) is an agent or belongs to a
// session: the first such process met climbing from a socket's owner towards the root is the
// highest that a claimed pid may name. Called from the lookup threads.
using ClaimBound = std::function<bool(std::uint32_t pid, std::string_view comm)>;

// The pid a tunnel is reported under. A claimed pid counts only when that process holds the
// agent's socket, or is an ancestor of the socket's owner no higher than the first process on
// the way up for which `bound` is true (with no bound, or none such, any ancestor below pid 1);
// pid 0 and pid 1 never count. Otherwise the socket's owner; otherwise 0. One walk of /proc for
// the owner (shared with lookups running at the same time), then one stat file per ancestor.
// Reads /proc: call it off the I/O threads.
std::uint32_t attribute_tunnel_pid(std::optional<std::uint32_t> auth_pid, std::uint16_t peer_port,
                                   const std::filesystem::path& proc_root = "/proc",
                                   std::uint16_t proxy_port = kProxyPort, const ClaimBound& bound = {});
// The same with the inode looked up by the connection's whole address (as above).
std::uint32_t attribute_tunnel_pid(std::optional<std::uint32_t> auth_pid, const PeerSocket& peer,
                                   const std::filesystem::path& proc_root = "/proc", const ClaimBound& bound = {});

// A language-model request with its first "accept-encoding:" (any case) in the header block
// replaced up to its line end by "Accept-Encoding: identity". None when the message has no
// complete head or no such header; nothing else changes (no header is added).
std::optional<std::string> rewrite_accept_encoding(std::string_view message);

}  // namespace hv::forward_proxy
