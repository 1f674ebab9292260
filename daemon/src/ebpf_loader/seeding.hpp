#pragma once
// The loader's writes into the object's maps at start-up: the unconditional credential-file
// blocks by name and by inode, and the operator's file-access rules.
#include <string>
#include <string_view>

#include "ebpf_loader/kernel_object.hpp"

namespace hv::ebpf_loader {

// A hash map (plain or LRU) of exactly these sizes, or nullptr.
KernelMap* hash_map(KernelObject& object, std::string_view name, uint32_t key_size, uint32_t value_size);
// An array of exactly these sizes with at least `min_entries` entries, or nullptr.
KernelMap* array_map(KernelObject& object, std::string_view name, uint32_t key_size, uint32_t value_size,
                     uint32_t min_entries = 1);

// Blocks one regular file by inode in `blocked_inodes` (the path is followed through symbolic
// links). False, writing and logging nothing, when the path is not a regular file, the map is
// missing or misfit, or the write fails.
bool block_inode_path(KernelObject& object, std::string_view path);

// The 8 unconditional base names into `blocked_files`.
void block_default_files(KernelObject& object);
// The credential files of /root and of every home under /home, by inode.
void block_default_inodes(KernelObject& object);
// The rules file into `blocked_files`, `blocked_dir_inodes` and `allowed_dir_inodes`.
void load_file_access_rules(KernelObject& object);

// Resolves a leading "~" to a home directory: the first /home entry where the rest of the path
// exists, else /root when it exists there, else the first /home entry (or /root). The user's
// $HOME is never consulted, and no user name after "~" is interpreted.
std::string expand_tilde(std::string_view path);

}  // namespace hv::ebpf_loader
