// SPDX-License-Identifier: GPL-2.0
/* Test-only programs that write records into the rings of a live kernel object: the loader's
 * `events` and `send_events` maps are shared with this object (bpf_map__reuse_fd), and each
 * program is run with BPF_PROG_TEST_RUN, so the daemon's ring readers see records that no kernel
 * hook had to produce. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "records.h"

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 21);
} send_events SEC(".maps");

/* The record to write is the run's context (a kernel copy of it: helpers may not take the
 * context itself, so it is copied into the reserved slot). */
SEC("syscall")
int inject_send(struct hv_send_event *ctx) {
    struct hv_send_event *s = bpf_ringbuf_reserve(&send_events, sizeof(*s), 0);
    if (!s) return -1;
    if (bpf_probe_read_kernel(s, sizeof(*s), ctx)) {
        bpf_ringbuf_discard(s, 0);
        return -2;
    }
    bpf_ringbuf_submit(s, 0);
    return 0;
}

SEC("syscall")
int inject_event(struct hv_kernel_event *ctx) {
    struct hv_kernel_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e) return -1;
    if (bpf_probe_read_kernel(e, sizeof(*e), ctx)) {
        bpf_ringbuf_discard(e, 0);
        return -2;
    }
    bpf_ringbuf_submit(e, 0);
    return 0;
}

/* One fixed event record per run; run with a repeat count to fill the ring. */
const volatile struct hv_kernel_event bench_event = {
    .type = HV_REC_FILE_OPEN,
    .pid = 4242,
    .uid = 1000,
    .comm = "claude",
    .path = "/home/u/project/src/main.rs",
};

SEC("tc")
int inject_events_repeat(struct __sk_buff *skb) {
    bpf_ringbuf_output(&events, (void *)&bench_event, sizeof(bench_event), 0);
    return 0;
}
