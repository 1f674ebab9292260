#include "ebpf_loader/codec.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/utf8.hpp"
#include "ebpf_loader/bpf/records.h"

namespace hv::ebpf_loader {

static_assert(sizeof(hv_kernel_event) == kKernelEventSize);
static_assert(sizeof(hv_send_event) == kSendEventSize);
static_assert(sizeof(hv_file_key) == sizeof(FileKey));
static_assert(sizeof(hv_comm_key) == sizeof(CommKey));
static_assert(sizeof(hv_inode_key) == sizeof(InodeKey));

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string dotted_quad(const uint8_t ip[4]) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

}  // namespace

std::string cstr(const void* field, std::size_t size) {
    const char* p = static_cast<const char*>(field);
    const void* nul = std::memchr(p, 0, size);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size;
    return utf8::sanitize(std::string_view(p, n));
}

std::string blocked_file_key(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

FileKey make_file_key(std::string_view path) {
    FileKey key{};
    std::string name = blocked_file_key(path);
    std::memcpy(key.data(), name.data(), std::min(name.size(), key.size() - 1));
    return key;
}

CommKey make_comm_key(std::string_view name) {
    CommKey key{};
    std::memcpy(key.data(), name.data(), std::min(name.size(), key.size() - 1));
    return key;
}

uint32_t kernel_device(uint64_t user_dev) {
    auto d = static_cast<uint32_t>(user_dev);
    return (d & 0xff) | ((d >> 12) & 0xfff00) | ((d << 12) & 0xfff00000);
}

InodeKey make_inode_key(uint64_t ino, uint32_t kernel_dev) {
    hv_inode_key k{};
    k.ino = ino;
    k.dev = kernel_dev;
    InodeKey key;
    std::memcpy(key.data(), &k, key.size());
    return key;
}

std::optional<uint32_t> address_key(std::string_view ipv4) {
    // inet_pton reads up to a NUL: "10.0.0.5\0x" is not an address.
    if (ipv4.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(ipv4);
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::array<uint8_t, 4> address_key_bytes(uint32_t key) {
    std::array<uint8_t, 4> out;
    std::memcpy(out.data(), &key, 4);  // the host order of x86-64: little-endian
    return out;
}

std::string display_name(std::string_view comm, std::string_view parent_comm) {
    if (comm == "MainThread") {
        if (contains(parent_comm, "codex")) return "Codex";
        if (parent_comm == "MainThread") return "Codex";
        if (contains(parent_comm, "cursor")) return "Cursor";
        if (parent_comm == "agent") return "Cursor";
        return "Codex";
    }
    if (comm == "agent") return "Cursor";
    if (starts_with(comm, "claude")) return "Claude Code";
    if (starts_with(comm, "cursor")) return "Cursor";
    if (starts_with(comm, "codex")) return "Codex";
    if (starts_with(comm, "copilot")) return "Copilot";
    if (comm == "devin") return "Devin";
    if (comm == "aider") return "Aider";
    if (starts_with(comm, "winds")) return "Windsurf";
    if (comm == "agy" || comm == "antigravity" || starts_with(comm, "gemini")) return "Gemini CLI";
    if (starts_with(comm, "opencode")) return "OpenCode";
    if (contains(comm, "claw")) return std::string(comm) + " (claw agent)";
    return std::string(comm);
}

std::optional<DriverMessage> kernel_event_to_driver_msg(std::span<const uint8_t> item) {
    if (item.size() < kKernelEventSize) return std::nullopt;
    hv_kernel_event e;
    std::memcpy(&e, item.data(), sizeof e);
    DriverMessage m;
    std::string comm = cstr(e.comm, sizeof e.comm);
    // The parent's name only matters to tell the agents that run as "MainThread" apart.
    m.process = comm == "MainThread" ? display_name(comm, cstr(e.parent_comm, sizeof e.parent_comm))
                                     : display_name(comm, {});
    m.path = cstr(e.path, sizeof e.path);
    if (e.type == HV_REC_NET_CONNECT) {
        m.dest_ip = dotted_quad(e.dest_ip);
        m.dest_port = e.dest_port;
    } else if (e.type == HV_REC_PROCESS_EXEC) {
        std::string args = cstr(e.args, sizeof e.args);
        if (!args.empty()) m.exec_args = std::move(args);
    }
    m.event_type = e.type;
    m.pid = e.pid;
    m.uid = e.uid;
    m.blocked = e.blocked != 0 ? 1 : 0;
    return m;
}

std::optional<DriverMessage> send_event_to_driver_msg(std::span<const uint8_t> item) {
    if (item.size() < kSendEventSize) return std::nullopt;
    // Only the header: the payload stays in the item for the caller's own check.
    hv_send_event head;
    std::memcpy(&head, item.data(), offsetof(hv_send_event, payload));
    DriverMessage m;
    m.process = cstr(head.comm, sizeof head.comm);
    m.dest_ip = dotted_quad(head.dest_ip);
    m.dest_port = head.dest_port;
    m.event_type = kSendRecordType;
    m.pid = head.pid;
    m.uid = head.uid;
    m.blocked = 0;
    return m;
}

}  // namespace hv::ebpf_loader
