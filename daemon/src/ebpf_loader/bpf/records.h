/* Layouts shared by the kernel object (halvorin.bpf.c) and the daemon: the ring-buffer records,
 * the map keys and the config value. Every offset is pinned below, so a change that moves a
 * field fails to compile on both sides.
 *
 * All integers are little-endian except the addresses marked "network order". */
#ifndef HALVORIN_BPF_RECORDS_H
#define HALVORIN_BPF_RECORDS_H

#ifdef __bpf__
/* The object includes vmlinux.h first, which defines the __u8 ... __u64 types. */
#else
#include <linux/types.h>
#include <stddef.h>
#endif

#ifdef __cplusplus
#define HV_STATIC_ASSERT static_assert
extern "C" {
#else
#define HV_STATIC_ASSERT _Static_assert
#endif

#define HV_OFFSETOF(type, member) __builtin_offsetof(type, member)

#define HV_COMM_LEN 16
#define HV_PATH_LEN 128
#define HV_ARGS_LEN 256
#define HV_PAYLOAD_LEN 4096

/* Record types of `events` (and 30 for `send_events`). */
enum hv_record_type {
    HV_REC_FILE_OPEN = 1,
    HV_REC_FILE_CREATE = 2,
    HV_REC_FILE_DELETE = 3,
    HV_REC_FILE_RENAME = 4,
    HV_REC_FILE_WRITE = 5,
    HV_REC_PROCESS_EXEC = 10,
    HV_REC_PROCESS_FORK = 11,
    HV_REC_PROCESS_EXIT = 12,
    HV_REC_NET_CONNECT = 20,
    HV_REC_MPROTECT_WX = 25,
    HV_REC_NET_SEND = 30,
    HV_REC_DNS_QUERY = 40,
};

/* One item of the `events` ring buffer. */
struct hv_kernel_event {
    __u32 type;
    __u32 pid;  /* thread group id */
    __u32 ppid; /* parent's thread group id (fork: the forking process) */
    __u32 uid;
    __u64 timestamp_ns; /* CLOCK_MONOTONIC */
    char comm[HV_COMM_LEN];
    char path[HV_PATH_LEN];
    char parent_comm[HV_COMM_LEN];
    __u8 dest_ip[4];  /* type 20: network order, first octet first */
    __u16 dest_port;  /* type 20: host order */
    __u8 reserved[3];
    __u8 blocked;     /* 1 when the operation was denied */
    char args[HV_ARGS_LEN]; /* type 10: argv joined by blanks */
    __u8 padding[6];
};

/* One item of the `send_events` ring buffer. No field is an aligned u64: the record is 4,140
 * bytes, which is not a multiple of 8. */
struct hv_send_event {
    __u32 type; /* 30 */
    __u32 pid;
    __u32 uid;
    __u8 dest_ip[4]; /* network order */
    __u16 dest_port; /* host order */
    __u16 payload_len;
    __u32 timestamp_lo; /* CLOCK_MONOTONIC nanoseconds, low and high halves */
    __u32 timestamp_hi;
    char comm[HV_COMM_LEN];
    __u8 payload[HV_PAYLOAD_LEN];
};

/* `config_map` entry 0. Entry 1 is the object's own (see halvorin.bpf.c). */
struct hv_config {
    __u8 enabled;
    __u8 monitor_all;
    __u8 enforce;
    __u8 dlp;
    __u8 reserved[4];
};

/* `blocked_files` key: a base name cut at 127 bytes in 128 zero bytes. */
struct hv_file_key {
    char name[HV_PATH_LEN];
};

/* `blocked_inodes`, `blocked_dir_inodes`, `allowed_dir_inodes` key. `dev` is the kernel's
 * internal device number (super_block.s_dev: major << 20 | minor). All zero: the sentinel. */
struct hv_inode_key {
    __u64 ino;
    __u32 dev;
    __u32 pad;
};

/* `contained_allowed_exec` key: a command name cut at 15 bytes in 16 zero bytes. */
struct hv_comm_key {
    char name[HV_COMM_LEN];
};

/* `blocked_sends` key. `addr` is an address key: a.b.c.d as a<<24|b<<16|c<<8|d. */
struct hv_send_key {
    __u32 pid;
    __u32 addr;
};

/* `drop_counters` indexes. */
#define HV_DROP_EVENTS 0
#define HV_DROP_SEND_EVENTS 1

HV_STATIC_ASSERT(sizeof(struct hv_kernel_event) == 456, "kernel event record is 456 bytes");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, type) == 0, "type");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, pid) == 4, "pid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, ppid) == 8, "ppid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, uid) == 12, "uid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, timestamp_ns) == 16, "timestamp_ns");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, comm) == 24, "comm");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, path) == 40, "path");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, parent_comm) == 168, "parent_comm");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, dest_ip) == 184, "dest_ip");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, dest_port) == 188, "dest_port");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, reserved) == 190, "reserved");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, blocked) == 193, "blocked");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, args) == 194, "args");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_kernel_event, padding) == 450, "padding");

HV_STATIC_ASSERT(sizeof(struct hv_send_event) == 4140, "send event record is 4,140 bytes");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, type) == 0, "type");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, pid) == 4, "pid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, uid) == 8, "uid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, dest_ip) == 12, "dest_ip");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, dest_port) == 16, "dest_port");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, payload_len) == 18, "payload_len");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, timestamp_lo) == 20, "timestamp_lo");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, timestamp_hi) == 24, "timestamp_hi");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, comm) == 28, "comm");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_event, payload) == 44, "payload");

HV_STATIC_ASSERT(sizeof(struct hv_config) == 8, "config value");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_config, enabled) == 0, "enabled");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_config, monitor_all) == 1, "monitor_all");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_config, enforce) == 2, "enforce");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_config, dlp) == 3, "dlp");
HV_STATIC_ASSERT(sizeof(struct hv_file_key) == 128, "file key");
HV_STATIC_ASSERT(sizeof(struct hv_inode_key) == 16, "inode key");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_inode_key, ino) == 0, "ino");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_inode_key, dev) == 8, "dev");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_inode_key, pad) == 12, "pad");
HV_STATIC_ASSERT(sizeof(struct hv_comm_key) == 16, "command-name key");
HV_STATIC_ASSERT(sizeof(struct hv_send_key) == 8, "send key");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_key, pid) == 0, "pid");
HV_STATIC_ASSERT(HV_OFFSETOF(struct hv_send_key, addr) == 4, "addr");

#ifdef __cplusplus
}
#endif
#undef HV_STATIC_ASSERT
#undef HV_OFFSETOF

#endif
