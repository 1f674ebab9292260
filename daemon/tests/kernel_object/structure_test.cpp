// The object's programs and maps, read from the file without loading it (no root needed).
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernel_object/object.hpp"

namespace {

struct ProgramRow {
    const char* name;
    bpf_prog_type type;
    const char* section;
};

const ProgramRow kPrograms[] = {
    {"halvorin_file_open", BPF_PROG_TYPE_LSM, "lsm/file_open"},
    {"halvorin_inode_create", BPF_PROG_TYPE_LSM, "lsm/inode_create"},
    {"halvorin_inode_unlink", BPF_PROG_TYPE_LSM, "lsm/inode_unlink"},
    {"halvorin_inode_rename", BPF_PROG_TYPE_LSM, "lsm/inode_rename"},
    {"halvorin_bprm_check", BPF_PROG_TYPE_LSM, "lsm/bprm_check_security"},
    {"halvorin_socket_connect", BPF_PROG_TYPE_LSM, "lsm/socket_connect"},
    {"halvorin_socket_sendmsg", BPF_PROG_TYPE_LSM, "lsm/socket_sendmsg"},
    {"halvorin_file_mprotect", BPF_PROG_TYPE_LSM, "lsm/file_mprotect"},
    {"halvorin_ptrace_access_check", BPF_PROG_TYPE_LSM, "lsm/ptrace_access_check"},
    {"halvorin_task_kill", BPF_PROG_TYPE_LSM, "lsm/task_kill"},
    {"halvorin_sb_mount", BPF_PROG_TYPE_LSM, "lsm/sb_mount"},
    {"halvorin_sb_umount", BPF_PROG_TYPE_LSM, "lsm/sb_umount"},
    {"halvorin_bprm_check_contained", BPF_PROG_TYPE_LSM, "lsm/bprm_check_security"},
    {"halvorin_file_open_contained", BPF_PROG_TYPE_LSM, "lsm/file_open"},
    // What the loader attaches in place of the file_open and inode programs where the kernel
    // refuses them.
    {"halvorin_file_open_basename", BPF_PROG_TYPE_LSM, "lsm/file_open"},
    {"halvorin_file_open_contained_basename", BPF_PROG_TYPE_LSM, "lsm/file_open"},
    {"halvorin_inode_create_basename", BPF_PROG_TYPE_LSM, "lsm/inode_create"},
    {"halvorin_inode_unlink_basename", BPF_PROG_TYPE_LSM, "lsm/inode_unlink"},
    {"halvorin_inode_rename_basename", BPF_PROG_TYPE_LSM, "lsm/inode_rename"},
    {"handle_fork", BPF_PROG_TYPE_TRACING, "tp_btf/sched_process_fork"},
    {"handle_exit", BPF_PROG_TYPE_TRACING, "tp_btf/sched_process_exit"},
    {"halvorin_connect4", BPF_PROG_TYPE_CGROUP_SOCK_ADDR, "cgroup/connect4"},
    {"halvorin_connect6", BPF_PROG_TYPE_CGROUP_SOCK_ADDR, "cgroup/connect6"},
};

struct MapRow {
    const char* name;
    bpf_map_type type;
    unsigned key_size;
    unsigned value_size;
    unsigned min_entries;
};

const MapRow kMaps[] = {
    {"config_map", BPF_MAP_TYPE_ARRAY, 4, 8, 1},
    {"blocked_files", BPF_MAP_TYPE_HASH, 128, 1, 1},
    {"blocked_inodes", BPF_MAP_TYPE_HASH, 16, 1, 1},
    {"blocked_dir_inodes", BPF_MAP_TYPE_HASH, 16, 1, 1},
    {"allowed_dir_inodes", BPF_MAP_TYPE_HASH, 16, 1, 1},
    {"blocked_ips", BPF_MAP_TYPE_HASH, 4, 1, 1},
    {"key_allowed_ips", BPF_MAP_TYPE_HASH, 4, 1, 1},
    {"blocked_sends", BPF_MAP_TYPE_HASH, 8, 1, 1},
    {"agent_descendants", BPF_MAP_TYPE_HASH, 4, 1, 1},
    {"contained_pids", BPF_MAP_TYPE_HASH, 4, 1, 1},
    {"daemon_pid_map", BPF_MAP_TYPE_ARRAY, 4, 4, 1},
    {"contained_allowed_exec", BPF_MAP_TYPE_HASH, 16, 1, 1},
    {"events", BPF_MAP_TYPE_RINGBUF, 0, 0, 456},
    {"send_events", BPF_MAP_TYPE_RINGBUF, 0, 0, 4140},
    {"drop_counters", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 2},
};

TEST(KernelObjectStructure, ProgramsAndMapsMatchTheTable) {
    libbpf_set_print(nullptr);
    bpf_object* obj = bpf_object__open_file(hv::test::object_path(), nullptr);
    ASSERT_NE(obj, nullptr) << hv::test::object_path();

    std::map<std::string, const ProgramRow*> want_programs;
    for (const auto& row : kPrograms) want_programs[row.name] = &row;
    int programs = 0;
    bpf_program* p;
    bpf_object__for_each_program(p, obj) {
        ++programs;
        auto it = want_programs.find(bpf_program__name(p));
        ASSERT_NE(it, want_programs.end()) << "unexpected program " << bpf_program__name(p);
        EXPECT_EQ(bpf_program__type(p), it->second->type) << it->first;
        EXPECT_STREQ(bpf_program__section_name(p), it->second->section) << it->first;
    }
    EXPECT_EQ(programs, 23);

    std::map<std::string, const MapRow*> want_maps;
    for (const auto& row : kMaps) want_maps[row.name] = &row;
    int maps = 0;
    bpf_map* m;
    bpf_object__for_each_map(m, obj) {
        ++maps;
        auto it = want_maps.find(bpf_map__name(m));
        ASSERT_NE(it, want_maps.end()) << "unexpected map " << bpf_map__name(m);
        EXPECT_EQ(bpf_map__type(m), it->second->type) << it->first;
        EXPECT_EQ(bpf_map__key_size(m), it->second->key_size) << it->first;
        EXPECT_EQ(bpf_map__value_size(m), it->second->value_size) << it->first;
        EXPECT_GE(bpf_map__max_entries(m), it->second->min_entries) << it->first;
    }
    EXPECT_EQ(maps, 15);
    bpf_object__close(obj);
}

}  // namespace
