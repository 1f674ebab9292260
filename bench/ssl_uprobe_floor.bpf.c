// SPDX-License-Identifier: GPL-2.0
/* The floor of the TLS-capture benchmark: an entry and a return probe that do nothing (no map,
 * no helper), attached where the capture's probes go, so that what remains of the capture's cost
 * above them is the capture's own work. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

SEC("uprobe")
int BPF_KPROBE(floor_enter) { return 0; }

SEC("uretprobe")
int BPF_KRETPROBE(floor_exit) { return 0; }
