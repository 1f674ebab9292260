#pragma once
// Byte layouts the daemon shares with the kernel object: the map keys it computes and the two
// ring-buffer records it decodes into `DriverMessage`s. Pure functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ebpf_loader/driver_message.hpp"

namespace hv::ebpf_loader {

inline constexpr std::size_t kKernelEventSize = 456;
inline constexpr std::size_t kSendEventSize = 4140;
inline constexpr uint32_t kSendRecordType = 30;

using FileKey = std::array<uint8_t, 128>;
using CommKey = std::array<uint8_t, 16>;
using InodeKey = std::array<uint8_t, 16>;

// The all-zero inode key: present in a directory map while that restriction is active.
inline constexpr InodeKey kDirectorySentinel{};

// The text before the first NUL of a fixed-size field (all of it without a NUL), with every
// invalid UTF-8 sequence replaced by U+FFFD.
std::string cstr(const void* field, std::size_t size);

// The part of a path a file key holds: trailing '/' removed, then what follows the last '/'.
std::string blocked_file_key(std::string_view path);
// That part cut at 127 bytes in 128 zero bytes (so always NUL-terminated).
FileKey make_file_key(std::string_view path);
// A command name cut at 15 bytes in 16 zero bytes, as the kernel keeps a task's name.
CommKey make_comm_key(std::string_view name);

// The kernel's internal device number (major << 20 | minor) of a user-space st_dev.
uint32_t kernel_device(uint64_t user_dev);
InodeKey make_inode_key(uint64_t ino, uint32_t kernel_dev);

// The address key of a dotted-quad IPv4 text: a<<24 | b<<16 | c<<8 | d (stored little-endian).
std::optional<uint32_t> address_key(std::string_view ipv4);
// The bytes an address key takes in a map.
std::array<uint8_t, 4> address_key_bytes(uint32_t key);

// The name the daemon shows for a task: agents are recognised from their command names.
std::string display_name(std::string_view comm, std::string_view parent_comm);

// One item of `events`; none when it is shorter than a record (a longer one is read from its
// first 456 bytes).
std::optional<DriverMessage> kernel_event_to_driver_msg(std::span<const uint8_t> item);
// One item of `send_events`; none when it is shorter than a record.
std::optional<DriverMessage> send_event_to_driver_msg(std::span<const uint8_t> item);

}  // namespace hv::ebpf_loader
