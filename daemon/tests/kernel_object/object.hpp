#pragma once
// The kernel object loaded straight through libbpf, for tests of what the object itself does:
// everything the kernel accepts is loaded and attached, its maps are reachable by name, and its
// ring buffers are read into plain copies.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ebpf_loader/bpf/records.h"

namespace hv::test {

inline const char* object_path() { return HV_BPF_OBJECT; }

// True when this run is the one inside the qemu guest, where every program must load.
bool in_guest();

// Which of the file_open programs load: those that record the file's path, or in their place
// their _basename twins, which record only the base name.
enum class FileOpenPrograms { FullPath, BaseName };

class LoadedObject {
public:
    // Loads the object; when the kernel refuses it whole, loads it again without its LSM
    // programs (this is what a kernel without BPF LSM refuses). `error` says why nothing loaded.
    explicit LoadedObject(FileOpenPrograms file_open = FileOpenPrograms::FullPath);
    ~LoadedObject();
    LoadedObject(const LoadedObject&) = delete;
    LoadedObject& operator=(const LoadedObject&) = delete;

    bool loaded() const { return obj_ != nullptr; }
    bool lsm_loaded() const { return lsm_loaded_; }
    const std::string& error() const { return error_; }
    // Names of the programs attached, and of those that failed to attach with the reason.
    const std::vector<std::string>& attached() const { return attached_; }
    const std::vector<std::string>& attach_failures() const { return attach_failures_; }

    int map_fd(const char* name) const;
    void update(const char* map, const void* key, const void* value);
    void remove(const char* map, const void* key);
    void set_config(uint8_t enabled, uint8_t monitor_all, uint8_t enforce, uint8_t dlp);
    void set_pid(const char* map, uint32_t pid);    // value 1
    void clear_pid(const char* map, uint32_t pid);

    // Everything the ring buffers hold now.
    std::vector<hv_kernel_event> take_events();
    std::vector<std::vector<uint8_t>> take_sends();

private:
    bpf_object* obj_ = nullptr;
    bool lsm_loaded_ = false;
    std::string error_;
    std::vector<bpf_link*> links_;
    std::vector<std::string> attached_;
    std::vector<std::string> attach_failures_;
    ring_buffer* events_ = nullptr;
    ring_buffer* sends_ = nullptr;
    std::vector<hv_kernel_event> event_items_;
    std::vector<std::vector<uint8_t>> send_items_;
};

// A child process that runs `steps` one at a time, each when the parent says so, and reports
// each step's errno (0 on success). The child is single-threaded code after fork: the steps may
// only make system calls.
class Child {
public:
    using Step = std::function<int()>;
    explicit Child(std::vector<Step> steps);
    ~Child();
    pid_t pid() const { return pid_; }
    // Lets the next step run and returns its errno.
    int step();
    // Waits for the child to end; returns its exit status. pid() stays valid.
    int wait();

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    int go_ = -1;
    int done_ = -1;
};

}  // namespace hv::test
