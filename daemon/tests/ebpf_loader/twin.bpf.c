// SPDX-License-Identifier: GPL-2.0
/* Two versions of one program for the loader's fallback: hv_twin_path calls bpf_d_path, which no
 * kernel allows in a BTF tracepoint; hv_twin_path_basename does without. Both count forks. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} forks SEC(".maps");

static __always_inline int count_fork(void) {
    __u32 zero = 0;
    __u64 *n = bpf_map_lookup_elem(&forks, &zero);
    if (n) __sync_fetch_and_add(n, 1);
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(hv_twin_path, struct task_struct *parent, struct task_struct *child) {
    char buf[16];
    bpf_d_path(NULL, buf, sizeof(buf));
    return count_fork();
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(hv_twin_path_basename, struct task_struct *parent, struct task_struct *child) { return count_fork(); }
