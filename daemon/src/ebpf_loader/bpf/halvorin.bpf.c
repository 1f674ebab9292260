// SPDX-License-Identifier: GPL-2.0
/* Halvorin's kernel object: 14 LSM programs (and five stand-ins, see below), two
 * BTF tracepoints and two cgroup connect programs over 15 maps. The daemon fills the maps; this
 * file decides what they mean in the kernel.
 *
 * Gating, in this order, for every program:
 *   - Nothing acts while config_map byte 0 (enabled) is 0: no record, no denial, no tracking.
 *   - The daemon's own process (daemon_pid_map[0]) is never a subject and never recorded.
 *   - Subjects are the thread groups whose id is in agent_descendants or contained_pids.
 *   - Records are written for subjects; while byte 1 (monitor_all) is set, for every other
 *     process too.
 *   - Only subjects are denied (-EPERM), and only while byte 2 (enforce) is set; a record of an
 *     operation that would have been denied without enforcement says blocked 0.
 *   - Byte 3 (dlp) turns on the capture of outbound payloads into send_events.
 *
 * Program groups: file_open and bprm_check exist twice. The plain programs serve agent
 * descendants that are not contained (and the monitor_all records); the _contained ones serve
 * contained pids alone. A kernel that refuses one of the pair so loses only that group. Every
 * other program serves both.
 *
 * The two file_open programs and inode_create, inode_unlink and inode_rename each have a _basename
 * twin that makes the same checks and denials but records only the file's base name: it calls no
 * bpf_d_path and walks no dentries. The loader loads a twin only when the kernel refuses its
 * program.
 *
 * What is denied:
 *   - file_open: a blocked base name, a blocked inode, a file below a blocked directory, and,
 *     while the allowed_dir_inodes sentinel exists, a file below none of the allowed
 *     directories. Directories are found by walking the dentries up, across mount points.
 *     Records 1 (5 when opened for writing), whose path is the file's path from bpf_d_path (the
 *     kernel's own text, so " (deleted)" follows a file that is no longer linked).
 *   - inode_create, inode_unlink, inode_rename, bprm_check: a blocked base name or a blocked
 *     inode (create has no inode yet, so names only; rename checks the old name and inode and
 *     the new name). Records 2, 3, 4 (the old path) and 10; records 2 to 4 carry the path built
 *     by walking the dentries up (see walk_path), record 10 the executable's path as given and
 *     argv joined by blanks.
 *   - bprm_check_contained: also any executable whose base name (as given, cut at 15 bytes) is
 *     not in contained_allowed_exec.
 *   - socket_connect (and, on a kernel without BPF LSM, connect4/connect6): an IPv4 destination
 *     in blocked_ips, also when written as an IPv4-mapped IPv6 address. One type-20 record per
 *     connect: once the LSM program has run, it marks config_map entry 1 and the cgroup
 *     programs stand down.
 *   - socket_sendmsg: a send whose (pid, destination) pair is in blocked_sends. With dlp on, a
 *     subject's IPv4 send is captured (up to 4,096 bytes) into send_events; a UDP send to port 53
 *     gives record 40 with the query name in path.
 *   - file_mprotect: never denies; a mapping made writable and executable gives record 25.
 *   - ptrace_access_check, task_kill (signals to the daemon), sb_mount, sb_umount: denied to
 *     contained pids; these denials make no record.
 *   - handle_fork / handle_exit (record 11 / 12): a subject's child process becomes a subject of
 *     the same kind (agent descendant, contained); a group leader's exit removes its entries.
 *     Threads add nothing and make no records.
 *
 * File paths in records 1 to 5 are relative to the process's root directory, like the kernel's
 * own. One that does not fit the record's 127 bytes keeps its end: "…" and its last 124 bytes,
 * so the base name is never lost; "…" also starts a path whose beginning the walk could not
 * reach (a file system's root met before the root of the mount it was named through, as below a
 * bind mount of a subdirectory: the names up to there name no place in the process's view). None
 * of this text is a key: blocking looks only at names, inodes and directory inodes.
 *
 * Records are built in the ring buffer slot itself; a failed reserve counts in drop_counters
 * (index 0 for events, 1 for send_events).
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "records.h"

char LICENSE[] SEC("license") = "GPL";

#define EPERM 1
#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_UDP 17
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define FMODE_WRITE 0x2
#define DNS_PORT 53
#define MAX_DIR_DEPTH 32
#define NAME_MAX 255
#define MAX_ARGS 16
#define NR_EXECVE 59
#define NR_EXECVEAT 322

/* config_map entry 1, byte 0: set by halvorin_socket_connect on its first run. */
#define CONFIG_LSM_CONNECT_SEEN 1

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, struct hv_config);
} config_map SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, struct hv_file_key);
    __type(value, __u8);
} blocked_files SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, struct hv_inode_key);
    __type(value, __u8);
} blocked_inodes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, struct hv_inode_key);
    __type(value, __u8);
} blocked_dir_inodes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, struct hv_inode_key);
    __type(value, __u8);
} allowed_dir_inodes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, __u8);
} blocked_ips SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, __u32);
    __type(value, __u8);
} key_allowed_ips SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, struct hv_send_key);
    __type(value, __u8);
} blocked_sends SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 32768);
    __type(key, __u32);
    __type(value, __u8);
} agent_descendants SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 8192);
    __type(key, __u32);
    __type(value, __u8);
} contained_pids SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} daemon_pid_map SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, struct hv_comm_key);
    __type(value, __u8);
} contained_allowed_exec SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 21);
} send_events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} drop_counters SEC(".maps");

/* ---- gating ---- */

enum group {
    GROUP_ALL,       /* agent descendants and contained pids */
    GROUP_AGENT,     /* agent descendants that are not contained, plus monitor_all records */
    GROUP_CONTAINED, /* contained pids only */
};

struct gate {
    bool subject;   /* the current thread group is a subject */
    bool contained; /* ... and a contained one */
    bool enforce;   /* a subject, and enforcement is on */
    bool dlp;
};

/* A lookup result as a plain bool. The barrier keeps clang from merging two lookups' pointers
 * into one OR, which the verifier refuses. */
static __always_inline bool found(void *value) {
    bool present = value != NULL;
    barrier_var(present);
    return present;
}

static __always_inline bool in_map(void *map, __u32 tgid) { return found(bpf_map_lookup_elem(map, &tgid)); }

static __always_inline __u32 daemon_pid(void) {
    __u32 zero = 0;
    __u32 *pid = bpf_map_lookup_elem(&daemon_pid_map, &zero);
    return pid ? *pid : 0;
}

/* Returns false when the program has nothing to do for the current process. */
static __always_inline bool gate_for(__u32 tgid, enum group group, struct gate *g) {
    __u32 zero = 0;
    struct hv_config *cfg = bpf_map_lookup_elem(&config_map, &zero);
    if (!cfg || !cfg->enabled) return false;
    __u32 daemon = daemon_pid();
    if (daemon != 0 && tgid == daemon) return false;
    bool contained = in_map(&contained_pids, tgid);
    bool agent = in_map(&agent_descendants, tgid);
    if (group == GROUP_CONTAINED && !contained) return false;
    if (group == GROUP_AGENT && contained) return false;
    g->contained = contained;
    g->subject = contained || agent;
    if (!g->subject && !cfg->monitor_all) return false;
    g->enforce = g->subject && cfg->enforce;
    g->dlp = cfg->dlp != 0;
    return true;
}

static __always_inline bool gate_current(enum group group, struct gate *g) {
    return gate_for(bpf_get_current_pid_tgid() >> 32, group, g);
}

/* ---- records ---- */

static __always_inline void count_drop(__u32 index) {
    __u64 *n = bpf_map_lookup_elem(&drop_counters, &index);
    if (n) __sync_fetch_and_add(n, 1);
}

/* Reserves and zeroes an event record of `size` bytes (at least the record's; an exec record
 * takes more, as room for the argv reads) and fills the fields every record has. The cgroup
 * programs cannot reach the task, so they leave ppid and parent_comm zero. */
static __always_inline struct hv_kernel_event *reserve_event(__u32 type, __u64 size, bool with_task) {
    struct hv_kernel_event *e = bpf_ringbuf_reserve(&events, size, 0);
    if (!e) {
        count_drop(HV_DROP_EVENTS);
        return NULL;
    }
    __builtin_memset(e, 0, sizeof(*e));
    e->type = type;
    e->pid = bpf_get_current_pid_tgid() >> 32;
    e->uid = (__u32)bpf_get_current_uid_gid();
    e->timestamp_ns = bpf_ktime_get_ns();
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    if (with_task) {
        struct task_struct *task = bpf_get_current_task_btf();
        struct task_struct *parent = BPF_CORE_READ(task, real_parent);
        e->ppid = BPF_CORE_READ(parent, tgid);
        BPF_CORE_READ_STR_INTO(&e->parent_comm, parent, comm);
    }
    return e;
}

static __always_inline struct hv_kernel_event *new_event(__u32 type) {
    return reserve_event(type, sizeof(struct hv_kernel_event), true);
}

#define EXEC_RECORD_SIZE (sizeof(struct hv_kernel_event) + HV_ARGS_LEN)

/* An index the verifier can see is within mask: the barrier keeps clang from dropping the mask
 * where it knows a bound of its own, which the verifier may not track. */
static __always_inline __u32 masked(__u32 index, __u32 mask) {
    barrier_var(index);
    return index & mask;
}

static __always_inline void read_name(char *dst, const struct dentry *dentry) {
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    bpf_probe_read_kernel_str(dst, HV_PATH_LEN, name);
}

/* ---- paths ---- */

/* The walk builds a path backwards, in args (which file records do not use): the text ends at
 * args[PATH_END], where its NUL sits, and grows down to args[0], so the window holds a path's last
 * 127 bytes. Every write into args starts at an offset masked to 0-127 and copies at most 128
 * bytes, which keeps it inside args whatever the verifier knows of the offset. */
#define PATH_END (HV_PATH_LEN - 1)
#define PATH_MASK (HV_PATH_LEN - 1)
#define MAX_PATH_STEPS 32               /* names taken and mounts crossed */
#define PATH_TAIL (HV_PATH_LEN - 1 - 3) /* bytes kept after "…" */
_Static_assert(2 * HV_PATH_LEN <= HV_ARGS_LEN, "the walk builds in args");
_Static_assert((HV_PATH_LEN & PATH_MASK) == 0, "offsets are masked");

/* A super block's mounts: a list through mount.mnt_instance on older kernels (6.1), a chain
 * through mount.mnt_next_for_sb on newer ones. */
struct super_block___list {
    struct list_head s_mounts;
} __attribute__((preserve_access_index));
struct mount___list {
    struct list_head mnt_instance;
} __attribute__((preserve_access_index));
struct super_block___chain {
    struct mount *s_mounts;
} __attribute__((preserve_access_index));
struct mount___chain {
    struct mount *mnt_next_for_sb;
} __attribute__((preserve_access_index));

static __always_inline struct mount *first_mount_of(struct super_block *sb) {
    if (bpf_core_field_exists(struct mount___list, mnt_instance)) {
        struct super_block___list *list = (void *)sb;
        struct list_head *first = BPF_CORE_READ(list, s_mounts.next);
        if (!first || first == &list->s_mounts) return NULL;
        return (void *)first - bpf_core_field_offset(struct mount___list, mnt_instance);
    }
    if (bpf_core_field_exists(struct mount___chain, mnt_next_for_sb))
        return BPF_CORE_READ((struct super_block___chain *)sb, s_mounts);
    return NULL;
}

/* The mount through which to name a dentry that came without one (create, unlink, rename):
 * the process's root or working directory when either is on the dentry's file system, else the
 * file system's first mount. A file system mounted more than once (a bind mount) so gets one of
 * its names. */
static __always_inline struct mount *mount_of(const struct dentry *dentry, struct task_struct *task) {
    struct super_block *sb = BPF_CORE_READ(dentry, d_sb);
    struct vfsmount *m = BPF_CORE_READ(task, fs, root.mnt);
    if (m && BPF_CORE_READ(m, mnt_sb) == sb) return container_of(m, struct mount, mnt);
    m = BPF_CORE_READ(task, fs, pwd.mnt);
    if (m && BPF_CORE_READ(m, mnt_sb) == sb) return container_of(m, struct mount, mnt);
    return first_mount_of(sb);
}

/* Puts "/" and the dentry's name before buf[pos] and returns the new start. When the window
 * has no room left for both, it takes the end of the name that fits, sets *cut and returns 0. */
static __always_inline __u64 prepend_name(char *buf, __u64 pos, const struct dentry *dentry, bool *cut) {
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    __u64 len = BPF_CORE_READ(dentry, d_name.len);
    if (len > NAME_MAX) len = NAME_MAX;
    __u64 skip = 0; /* bytes at the head of the name that do not fit */
    if (len + 1 > pos) {
        skip = len > pos ? len - pos : 0;
        *cut = true;
    }
    __u64 start = pos - (len - skip);
    bpf_probe_read_kernel_str(buf + masked(start, PATH_MASK), HV_PATH_LEN, name + skip);
    /* The copy's NUL landed on the "/" of the name after this one. */
    if (pos < PATH_END) buf[masked(pos, PATH_MASK)] = '/';
    if (*cut) return 0;
    pos = start - 1;
    buf[masked(pos, PATH_MASK)] = '/';
    return pos;
}

/* Writes into path the text the walk built in buf[pos, PATH_END): as it is when the walk saw the
 * whole path, else "…" and at most its last 124 bytes; then clears buf. */
static __always_inline void put_path(struct hv_kernel_event *e, char *buf, __u64 pos, bool whole) {
    __builtin_memset(e->path, 0, sizeof(e->path));
    buf[PATH_END] = 0; /* a name that grew during the walk may have run past it */
    __u64 kept = PATH_END - pos;
    if (whole) {
        if (kept == 0)
            e->path[0] = '/';
        else
            bpf_probe_read_kernel_str(e->path, HV_PATH_LEN, buf + masked(pos, PATH_MASK));
    } else {
        __u64 from = kept > PATH_TAIL ? PATH_END - PATH_TAIL : pos;
        e->path[0] = (char)0xE2; /* U+2026 */
        e->path[1] = (char)0x80;
        e->path[2] = (char)0xA6;
        bpf_probe_read_kernel_str(e->path + 3, HV_PATH_LEN - 3, buf + masked(from, PATH_MASK));
    }
    __builtin_memset(e->args, 0, sizeof(e->args));
}

/* The path of dentry on mnt (none: see mount_of) into the record: the names up to the process's
 * root joined by "/", crossing from the root of each mount to where it is mounted. The walk takes
 * at most MAX_PATH_STEPS steps (each a name or a mount crossed) and reads names as they are at
 * the moment (a concurrent rename may garble, never overrun, the text). A walk that meets a file
 * system's root without meeting the mount's (the mount not known, or one whose root is a
 * directory the dentry is not below) writes "…" and the end it built, as an over-long path does:
 * what it has is no path from the process's root. */
static __always_inline void walk_path(struct hv_kernel_event *e, struct dentry *dentry, struct mount *mnt) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct dentry *root = BPF_CORE_READ(task, fs, root.dentry);
    struct vfsmount *root_vfs = BPF_CORE_READ(task, fs, root.mnt);
    struct mount *root_mnt = root_vfs ? container_of(root_vfs, struct mount, mnt) : NULL;
    if (!mnt) mnt = mount_of(dentry, task);
    char *buf = e->args;
    /* The start of the text lives in the record (dest_ip, which file records do not use)
     * between steps: read back from there it is a value the verifier knows nothing of but the
     * mask, so the steps' states fold into one instead of one per length seen. */
    volatile __u32 *start = (volatile __u32 *)e->dest_ip;
    *start = PATH_END;
    bool whole = false, cut = false;
    for (int i = 0; i < MAX_PATH_STEPS; i++) {
        if (dentry == root && mnt == root_mnt) {
            whole = true;
            break;
        }
        if (mnt && dentry == BPF_CORE_READ(mnt, mnt.mnt_root)) {
            struct mount *parent = BPF_CORE_READ(mnt, mnt_parent);
            if (!parent || parent == mnt) { /* the root of the mount tree */
                whole = true;
                break;
            }
            dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
            mnt = parent;
            continue;
        }
        struct dentry *up = BPF_CORE_READ(dentry, d_parent);
        if (!up || up == dentry) /* a file system's root, reached without its mount's */
            break;
        *start = prepend_name(buf, *start, dentry, &cut);
        if (cut) break;
        dentry = up;
    }
    __u64 pos = *start;
    *start = 0;
    put_path(e, buf, pos, whole && !cut);
}

/* The path of an open file: the kernel's own (bpf_d_path) when it fits, else the walk's "…"
 * form. */
static __always_inline void file_path(struct hv_kernel_event *e, struct file *file) {
    long n = bpf_d_path((struct path *)&file->f_path, e->path, sizeof(e->path));
    if (n > 0) return;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    struct mount *mnt = container_of(BPF_CORE_READ(file, f_path.mnt), struct mount, mnt);
    walk_path(e, dentry, mnt);
}

/* ---- file checks ---- */

/* The file key of a dentry: its name cut at 127 bytes in zeroed memory. */
static __always_inline bool name_blocked(const struct dentry *dentry) {
    struct hv_file_key key;
    __builtin_memset(&key, 0, sizeof(key));
    read_name(key.name, dentry);
    return found(bpf_map_lookup_elem(&blocked_files, &key));
}

static __always_inline void inode_key_of(struct hv_inode_key *key, const struct inode *inode) {
    __builtin_memset(key, 0, sizeof(*key));
    key->ino = BPF_CORE_READ(inode, i_ino);
    key->dev = BPF_CORE_READ(inode, i_sb, s_dev);
}

static __always_inline bool inode_blocked(const struct inode *inode) {
    if (!inode) return false;
    struct hv_inode_key key;
    inode_key_of(&key, inode);
    return found(bpf_map_lookup_elem(&blocked_inodes, &key));
}

static __always_inline bool sentinel_in(void *map) {
    struct hv_inode_key key;
    __builtin_memset(&key, 0, sizeof(key));
    return found(bpf_map_lookup_elem(map, &key));
}

/* Walks from the file's dentry up to the root, crossing mount points, and checks every
 * directory above it against the directory maps. */
static __always_inline bool dir_blocked(const struct path *path) {
    bool check_blocked = sentinel_in(&blocked_dir_inodes);
    bool check_allowed = sentinel_in(&allowed_dir_inodes);
    if (!check_blocked && !check_allowed) return false;

    struct dentry *dentry = BPF_CORE_READ(path, dentry);
    struct mount *mnt = container_of(BPF_CORE_READ(path, mnt), struct mount, mnt);
    bool allowed = false;
    struct hv_inode_key key;

    for (int i = 0; i < MAX_DIR_DEPTH; i++) {
        if (dentry == BPF_CORE_READ(mnt, mnt.mnt_root)) {
            /* The root of a mount was checked on the step that reached it; go on from the
             * directory it is mounted on, whose own inode is hidden under the mount. */
            struct mount *parent = BPF_CORE_READ(mnt, mnt_parent);
            if (parent == mnt) break; /* the root of the mount tree */
            dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
            mnt = parent;
            continue;
        }
        struct dentry *up = BPF_CORE_READ(dentry, d_parent);
        if (!up || up == dentry) break;
        dentry = up;
        struct inode *inode = BPF_CORE_READ(dentry, d_inode);
        if (!inode) break;
        inode_key_of(&key, inode);
        if (check_blocked && bpf_map_lookup_elem(&blocked_dir_inodes, &key)) return true;
        if (check_allowed && bpf_map_lookup_elem(&allowed_dir_inodes, &key)) allowed = true;
    }
    return check_allowed && !allowed;
}

static __always_inline int finish(struct hv_kernel_event *e, bool denied) {
    if (e) {
        e->blocked = denied ? 1 : 0;
        bpf_ringbuf_submit(e, 0);
    }
    return denied ? -EPERM : 0;
}

/* full_path: the record's path from bpf_d_path; else the base name (the _basename twins). */
static __always_inline int check_open(struct file *file, enum group group, bool full_path) {
    struct gate g = {};
    if (!gate_current(group, &g)) return 0;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    bool blocked = false;
    if (g.subject) {
        blocked = name_blocked(dentry) || inode_blocked(inode);
        if (!blocked) blocked = dir_blocked(&file->f_path);
    }
    __u32 mode = BPF_CORE_READ(file, f_mode);
    struct hv_kernel_event *e = new_event((mode & FMODE_WRITE) ? HV_REC_FILE_WRITE : HV_REC_FILE_OPEN);
    if (e) {
        if (full_path)
            file_path(e, file);
        else
            read_name(e->path, dentry);
    }
    return finish(e, blocked && g.enforce);
}

SEC("lsm/file_open")
int BPF_PROG(halvorin_file_open, struct file *file) { return check_open(file, GROUP_AGENT, true); }

SEC("lsm/file_open")
int BPF_PROG(halvorin_file_open_contained, struct file *file) { return check_open(file, GROUP_CONTAINED, true); }

SEC("lsm/file_open")
int BPF_PROG(halvorin_file_open_basename, struct file *file) { return check_open(file, GROUP_AGENT, false); }

SEC("lsm/file_open")
int BPF_PROG(halvorin_file_open_contained_basename, struct file *file) {
    return check_open(file, GROUP_CONTAINED, false);
}

/* The record of a dentry that came without its mount (create, unlink, rename): the walked path,
 * or only the base name (the _basename twins). */
static __always_inline void dentry_path(struct hv_kernel_event *e, struct dentry *dentry, bool full_path) {
    if (full_path)
        walk_path(e, dentry, NULL);
    else
        read_name(e->path, dentry);
}

static __always_inline int check_create(struct dentry *dentry, bool full_path) {
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return 0;
    bool blocked = g.subject && name_blocked(dentry);
    struct hv_kernel_event *e = new_event(HV_REC_FILE_CREATE);
    if (e) dentry_path(e, dentry, full_path);
    return finish(e, blocked && g.enforce);
}

static __always_inline int check_unlink(struct dentry *dentry, bool full_path) {
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return 0;
    bool blocked = g.subject && (name_blocked(dentry) || inode_blocked(BPF_CORE_READ(dentry, d_inode)));
    struct hv_kernel_event *e = new_event(HV_REC_FILE_DELETE);
    if (e) dentry_path(e, dentry, full_path);
    return finish(e, blocked && g.enforce);
}

static __always_inline int check_rename(struct dentry *old_dentry, struct dentry *new_dentry, bool full_path) {
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return 0;
    bool blocked = g.subject && (name_blocked(old_dentry) || inode_blocked(BPF_CORE_READ(old_dentry, d_inode)) ||
                                 name_blocked(new_dentry));
    struct hv_kernel_event *e = new_event(HV_REC_FILE_RENAME);
    if (e) dentry_path(e, old_dentry, full_path);
    return finish(e, blocked && g.enforce);
}

SEC("lsm/inode_create")
int BPF_PROG(halvorin_inode_create, struct inode *dir, struct dentry *dentry, umode_t mode) {
    return check_create(dentry, true);
}

SEC("lsm/inode_create")
int BPF_PROG(halvorin_inode_create_basename, struct inode *dir, struct dentry *dentry, umode_t mode) {
    return check_create(dentry, false);
}

SEC("lsm/inode_unlink")
int BPF_PROG(halvorin_inode_unlink, struct inode *dir, struct dentry *dentry) { return check_unlink(dentry, true); }

SEC("lsm/inode_unlink")
int BPF_PROG(halvorin_inode_unlink_basename, struct inode *dir, struct dentry *dentry) {
    return check_unlink(dentry, false);
}

SEC("lsm/inode_rename")
int BPF_PROG(halvorin_inode_rename, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
             struct dentry *new_dentry) {
    return check_rename(old_dentry, new_dentry, true);
}

SEC("lsm/inode_rename")
int BPF_PROG(halvorin_inode_rename_basename, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
             struct dentry *new_dentry) {
    return check_rename(old_dentry, new_dentry, false);
}

/* ---- exec ---- */

static __always_inline __u32 args_pos(__u32 off) { return masked(off, HV_ARGS_LEN - 1); }

/* Joins the execve argv of the current task, read from its syscall registers (the caller's
 * memory is still mapped while bprm_check runs), into args. */
static __always_inline void read_argv(struct hv_kernel_event *e) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(task);
    long nr = BPF_CORE_READ(regs, orig_ax);
    const char *const *argv;
    if (nr == NR_EXECVE)
        argv = (const char *const *)BPF_CORE_READ(regs, si);
    else if (nr == NR_EXECVEAT)
        argv = (const char *const *)BPF_CORE_READ(regs, dx);
    else
        return;
    /* Each argument is read with the full field size at its offset: the record was reserved
     * HV_ARGS_LEN bytes longer, so a read may run past args into that room, and the cut and
     * clean-up below keep the 456 bytes the daemon reads well-formed. */
    __u32 off = 0;
    __u32 pos;
    for (int i = 0; i < MAX_ARGS; i++) {
        const char *arg = NULL;
        if (bpf_probe_read_user(&arg, sizeof(arg), &argv[i]) || !arg) break;
        if (off >= HV_ARGS_LEN - 1) break;
        if (i > 0) {
            pos = args_pos(off++);
            e->args[pos] = ' ';
        }
        if (off >= HV_ARGS_LEN - 1) break;
        pos = args_pos(off);
        long n = bpf_probe_read_user_str(&e->args[pos], HV_ARGS_LEN, arg);
        if (n <= 1) {
            if (i > 0) off--; /* drop the blank before an empty or unreadable argument */
            pos = args_pos(off);
            e->args[pos] = 0;
            continue;
        }
        off += n - 1; /* n counts the NUL */
    }
    if (off < HV_ARGS_LEN) {
        pos = args_pos(off);
        e->args[pos] = 0;
    }
    __builtin_memset(e->padding, 0, sizeof(e->padding));
    e->args[HV_ARGS_LEN - 1] = 0;
}

/* The command-name key of the executable as given: the part after the last '/' of path (whose
 * length with the NUL is len), cut at 15 bytes. The scan runs backwards and stops at the first
 * '/', which keeps the verifier's work linear. */
static __always_inline void exec_comm_key(struct hv_comm_key *key, const char *path, long len) {
    __builtin_memset(key, 0, sizeof(*key));
    if (len <= 1 || len > HV_PATH_LEN) return;
    int start = 0;
    for (int i = 2; i <= HV_PATH_LEN; i++) {
        int j = len - i;
        if (j < 0) break;
        if (path[masked(j, HV_PATH_LEN - 1)] == '/') {
            start = j + 1;
            break;
        }
    }
    for (int i = 0; i < HV_COMM_LEN - 1; i++) {
        int j = start + i;
        if (j >= HV_PATH_LEN) break;
        char c = path[masked(j, HV_PATH_LEN - 1)];
        if (c == 0) break;
        key->name[i] = c;
    }
}

static __always_inline int check_exec(struct linux_binprm *bprm, enum group group) {
    struct gate g = {};
    if (!gate_current(group, &g)) return 0;
    struct file *file = BPF_CORE_READ(bprm, file);
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    bool blocked = g.subject && (name_blocked(dentry) || inode_blocked(BPF_CORE_READ(file, f_inode)));
    struct hv_kernel_event *e = reserve_event(HV_REC_PROCESS_EXEC, EXEC_RECORD_SIZE, true);
    if (e) {
        long len = bpf_probe_read_kernel_str(e->path, sizeof(e->path), BPF_CORE_READ(bprm, filename));
        read_argv(e);
        if (group == GROUP_CONTAINED && !blocked) {
            struct hv_comm_key key;
            exec_comm_key(&key, e->path, len);
            blocked = !found(bpf_map_lookup_elem(&contained_allowed_exec, &key));
        }
    } else if (group == GROUP_CONTAINED && !blocked) {
        /* No record slot: decide from the file's own name. */
        struct hv_comm_key key;
        __builtin_memset(&key, 0, sizeof(key));
        bpf_probe_read_kernel_str(key.name, sizeof(key.name), BPF_CORE_READ(dentry, d_name.name));
        blocked = !found(bpf_map_lookup_elem(&contained_allowed_exec, &key));
    }
    return finish(e, blocked && g.enforce);
}

SEC("lsm/bprm_check_security")
int BPF_PROG(halvorin_bprm_check, struct linux_binprm *bprm) { return check_exec(bprm, GROUP_AGENT); }

SEC("lsm/bprm_check_security")
int BPF_PROG(halvorin_bprm_check_contained, struct linux_binprm *bprm) { return check_exec(bprm, GROUP_CONTAINED); }

/* ---- network ---- */

/* The IPv4 address (network order) of an AF_INET or IPv4-mapped AF_INET6 address. */
static __always_inline bool v6_mapped(const __u32 *w) {
    return w[0] == 0 && w[1] == 0 && w[2] == bpf_htonl(0x0000ffff);
}

/* Decides a connect of the current process to daddr (network order) and records it. */
static __always_inline bool connect_denied(__u32 daddr, __u16 port, bool with_task) {
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return false;
    __u32 key = bpf_ntohl(daddr);
    bool blocked = g.subject && found(bpf_map_lookup_elem(&blocked_ips, &key));
    bool denied = blocked && g.enforce;
    struct hv_kernel_event *e = reserve_event(HV_REC_NET_CONNECT, sizeof(struct hv_kernel_event), with_task);
    if (e) {
        __builtin_memcpy(e->dest_ip, &daddr, 4);
        e->dest_port = port;
        finish(e, denied);
    }
    return denied;
}

static __always_inline bool lsm_connect_seen(void) {
    __u32 one = CONFIG_LSM_CONNECT_SEEN;
    struct hv_config *c = bpf_map_lookup_elem(&config_map, &one);
    return c && c->enabled;
}

SEC("lsm/socket_connect")
int BPF_PROG(halvorin_socket_connect, struct socket *sock, struct sockaddr *address, int addrlen) {
    __u32 one = CONFIG_LSM_CONNECT_SEEN;
    struct hv_config *seen = bpf_map_lookup_elem(&config_map, &one);
    if (seen && !seen->enabled) seen->enabled = 1;

    __u16 family = BPF_CORE_READ(address, sa_family);
    __u32 daddr;
    __u16 port;
    if (family == AF_INET && addrlen >= (int)sizeof(struct sockaddr_in)) {
        struct sockaddr_in *sin = (struct sockaddr_in *)address;
        daddr = BPF_CORE_READ(sin, sin_addr.s_addr);
        port = bpf_ntohs(BPF_CORE_READ(sin, sin_port));
    } else if (family == AF_INET6 && addrlen >= (int)sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)address;
        __u32 w[4];
        bpf_probe_read_kernel(w, sizeof(w), &sin6->sin6_addr);
        if (!v6_mapped(w)) return 0;
        daddr = w[3];
        port = bpf_ntohs(BPF_CORE_READ(sin6, sin6_port));
    } else {
        return 0;
    }
    return connect_denied(daddr, port, true) ? -EPERM : 0;
}

/* The cgroup programs return 1 to allow and 0 to deny (the caller gets EPERM). */
SEC("cgroup/connect4")
int halvorin_connect4(struct bpf_sock_addr *ctx) {
    if (lsm_connect_seen()) return 1;
    return connect_denied(ctx->user_ip4, bpf_ntohs((__u16)ctx->user_port), false) ? 0 : 1;
}

SEC("cgroup/connect6")
int halvorin_connect6(struct bpf_sock_addr *ctx) {
    if (lsm_connect_seen()) return 1;
    __u32 w[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    if (!v6_mapped(w)) return 1;
    return connect_denied(w[3], bpf_ntohs((__u16)ctx->user_port), false) ? 0 : 1;
}

/* iov_iter before 6.4 names its iovec array `iov`; later kernels `__iov`. */
struct iov_iter___old {
    const struct iovec *iov;
} __attribute__((preserve_access_index));

/* The first user buffer of a send and its length, or NULL. */
static __always_inline const void *first_user_buffer(struct msghdr *msg, __u64 *len) {
    struct iov_iter *it = &msg->msg_iter;
    __u8 type = BPF_CORE_READ(it, iter_type);
    if (type == bpf_core_enum_value(enum iter_type, ITER_UBUF)) {
        *len = BPF_CORE_READ(it, count);
        return BPF_CORE_READ(it, ubuf);
    }
    if (type != bpf_core_enum_value(enum iter_type, ITER_IOVEC)) return NULL;
    const struct iovec *iov;
    if (bpf_core_field_exists(((struct iov_iter___old *)it)->iov))
        iov = BPF_CORE_READ((struct iov_iter___old *)it, iov);
    else
        iov = BPF_CORE_READ(it, __iov);
    if (!iov) return NULL;
    __u64 total = BPF_CORE_READ(it, count);
    __u64 first = BPF_CORE_READ(iov, iov_len);
    *len = first < total ? first : total;
    return BPF_CORE_READ(iov, iov_base);
}

/* Record 40: the query name of a DNS query, in dotted form, from the packet at buf. */
static __always_inline void record_dns(const __u8 *buf, __u64 len) {
    if (len < 13) return;
    struct hv_kernel_event *e = new_event(HV_REC_DNS_QUERY);
    if (!e) return;
    /* The question starts after the 12-byte header; labels are length-prefixed. Read the
     * labels into path, then turn each length byte after the first into a dot in place. */
    __u64 n = len - 12;
    if (n > HV_PATH_LEN) n = HV_PATH_LEN;
    bpf_probe_read_user(e->path, n, buf + 12);
    __u8 first = e->path[0];
    int end = 0;
    if (first != 0) {
        /* Byte k of the question moves to k - 1; a length byte there becomes a dot. */
        int next = first + 1;
        end = HV_PATH_LEN - 1;
        for (int j = 0; j < HV_PATH_LEN - 1; j++) {
            __u32 k = masked(j + 1, HV_PATH_LEN - 1);
            __u8 b = e->path[k];
            __u32 at = masked(j, HV_PATH_LEN - 1);
            if (j + 1 == next) {
                if (b == 0) {
                    end = j;
                    break;
                }
                e->path[at] = '.';
                next = j + 1 + b + 1;
            } else {
                e->path[at] = b;
            }
        }
    }
    for (int j = 0; j < HV_PATH_LEN; j++)
        if (j >= end) e->path[j] = 0;
    finish(e, false);
}

SEC("lsm/socket_sendmsg")
int BPF_PROG(halvorin_socket_sendmsg, struct socket *sock, struct msghdr *msg, int size) {
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return 0;
    struct sock *sk = BPF_CORE_READ(sock, sk);
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    if (family != AF_INET && family != AF_INET6) return 0;

    __u32 daddr = 0;
    __u16 port = 0;
    struct sockaddr *name = BPF_CORE_READ(msg, msg_name);
    if (name) {
        __u16 nfam = BPF_CORE_READ(name, sa_family);
        if (nfam == AF_INET) {
            daddr = BPF_CORE_READ((struct sockaddr_in *)name, sin_addr.s_addr);
            port = bpf_ntohs(BPF_CORE_READ((struct sockaddr_in *)name, sin_port));
        } else if (nfam == AF_INET6) {
            __u32 w[4];
            bpf_probe_read_kernel(w, sizeof(w), &((struct sockaddr_in6 *)name)->sin6_addr);
            if (!v6_mapped(w)) return 0;
            daddr = w[3];
            port = bpf_ntohs(BPF_CORE_READ((struct sockaddr_in6 *)name, sin6_port));
        } else {
            return 0;
        }
    } else if (family == AF_INET) {
        daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
        port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
    } else {
        __u32 w[4];
        bpf_probe_read_kernel(w, sizeof(w), &sk->__sk_common.skc_v6_daddr);
        if (!v6_mapped(w)) return 0;
        daddr = w[3];
        port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
    }
    if (daddr == 0) return 0;

    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (g.subject) {
        struct hv_send_key key = {.pid = tgid, .addr = bpf_ntohl(daddr)};
        if (bpf_map_lookup_elem(&blocked_sends, &key) && g.enforce) return -EPERM;
    }

    __u64 len = 0;
    const __u8 *buf = first_user_buffer(msg, &len);
    if (!buf) return 0;
    if (port == DNS_PORT && BPF_CORE_READ(sk, sk_protocol) == IPPROTO_UDP) record_dns(buf, len);
    if (!g.subject || !g.dlp) return 0;

    struct hv_send_event *s = bpf_ringbuf_reserve(&send_events, sizeof(*s), 0);
    if (!s) {
        count_drop(HV_DROP_SEND_EVENTS);
        return 0;
    }
    __builtin_memset(s, 0, __builtin_offsetof(struct hv_send_event, payload));
    __u64 now = bpf_ktime_get_ns();
    s->type = HV_REC_NET_SEND;
    s->pid = tgid;
    s->uid = (__u32)bpf_get_current_uid_gid();
    __builtin_memcpy(s->dest_ip, &daddr, 4);
    s->dest_port = port;
    s->timestamp_lo = (__u32)now;
    s->timestamp_hi = (__u32)(now >> 32);
    bpf_get_current_comm(s->comm, sizeof(s->comm));
    if (len > HV_PAYLOAD_LEN) len = HV_PAYLOAD_LEN;
    if (bpf_probe_read_user(s->payload, len, buf)) len = 0;
    s->payload_len = len;
    bpf_ringbuf_submit(s, 0);
    return 0;
}

/* ---- memory and tamper protection ---- */

SEC("lsm/file_mprotect")
int BPF_PROG(halvorin_file_mprotect, struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot) {
    if ((prot & (PROT_WRITE | PROT_EXEC)) != (PROT_WRITE | PROT_EXEC)) return 0;
    struct gate g = {};
    if (!gate_current(GROUP_ALL, &g)) return 0;
    struct hv_kernel_event *e = new_event(HV_REC_MPROTECT_WX);
    if (!e) return 0;
    struct file *file = BPF_CORE_READ(vma, vm_file);
    if (file) read_name(e->path, BPF_CORE_READ(file, f_path.dentry));
    return finish(e, false);
}

/* Contained pids may not trace, signal the daemon or change mounts; no record. */
static __always_inline int deny_contained(void) {
    struct gate g = {};
    if (!gate_current(GROUP_CONTAINED, &g)) return 0;
    return g.enforce ? -EPERM : 0;
}

SEC("lsm/ptrace_access_check")
int BPF_PROG(halvorin_ptrace_access_check, struct task_struct *child, unsigned int mode) { return deny_contained(); }

SEC("lsm/task_kill")
int BPF_PROG(halvorin_task_kill, struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred) {
    __u32 daemon = daemon_pid();
    if (daemon == 0 || sig == 0 || BPF_CORE_READ(p, tgid) != daemon) return 0;
    return deny_contained();
}

SEC("lsm/sb_mount")
int BPF_PROG(halvorin_sb_mount, const char *dev_name, const struct path *path, const char *type, unsigned long flags,
             void *data) {
    return deny_contained();
}

SEC("lsm/sb_umount")
int BPF_PROG(halvorin_sb_umount, struct vfsmount *mnt, int flags) { return deny_contained(); }

/* ---- process tree ---- */

SEC("tp_btf/sched_process_fork")
int BPF_PROG(handle_fork, struct task_struct *parent, struct task_struct *child) {
    __u32 child_pid = BPF_CORE_READ(child, pid);
    __u32 child_tgid = BPF_CORE_READ(child, tgid);
    if (child_pid != child_tgid) return 0; /* a new thread */
    __u32 parent_tgid = BPF_CORE_READ(parent, tgid);
    struct gate g = {};
    if (!gate_for(parent_tgid, GROUP_ALL, &g)) return 0;
    __u8 one = 1;
    if (g.subject) {
        if (in_map(&agent_descendants, parent_tgid)) bpf_map_update_elem(&agent_descendants, &child_tgid, &one, BPF_ANY);
        if (g.contained) bpf_map_update_elem(&contained_pids, &child_tgid, &one, BPF_ANY);
    }
    struct hv_kernel_event *e = new_event(HV_REC_PROCESS_FORK);
    if (!e) return 0;
    e->pid = child_tgid;
    e->ppid = parent_tgid;
    BPF_CORE_READ_STR_INTO(&e->comm, child, comm);
    BPF_CORE_READ_STR_INTO(&e->parent_comm, parent, comm);
    return finish(e, false);
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(handle_exit, struct task_struct *p) {
    __u32 pid = BPF_CORE_READ(p, pid);
    __u32 tgid = BPF_CORE_READ(p, tgid);
    if (pid != tgid) return 0; /* a thread other than the leader */
    struct gate g = {};
    if (!gate_for(tgid, GROUP_ALL, &g)) return 0;
    bpf_map_delete_elem(&agent_descendants, &tgid);
    bpf_map_delete_elem(&contained_pids, &tgid);
    struct hv_kernel_event *e = new_event(HV_REC_PROCESS_EXIT);
    if (!e) return 0;
    e->pid = tgid;
    return finish(e, false);
}
