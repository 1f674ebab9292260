#include "support/ebpf/injector.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hv::test {

RingInjector::RingInjector(const std::string& object_path, int events_fd, int send_events_fd) {
    obj_ = bpf_object__open_file(object_path.c_str(), nullptr);
    if (obj_ == nullptr) {
        error_ = "open " + object_path + ": " + std::strerror(errno);
        return;
    }
    const std::pair<const char*, int> shared[] = {{"events", events_fd}, {"send_events", send_events_fd}};
    for (const auto& [name, fd] : shared) {
        if (fd < 0) continue;
        bpf_map* m = bpf_object__find_map_by_name(obj_, name);
        if (m == nullptr || bpf_map__reuse_fd(m, fd) != 0) {
            error_ = std::string("share the map ") + name;
            return;
        }
    }
    if (int rc = bpf_object__load(obj_); rc != 0) {
        error_ = "load " + object_path + ": " + std::strerror(-rc);
        return;
    }
    auto prog = [&](const char* name) {
        bpf_program* p = bpf_object__find_program_by_name(obj_, name);
        return p ? bpf_program__fd(p) : -1;
    };
    send_fd_ = prog("inject_send");
    event_fd_ = prog("inject_event");
    repeat_fd_ = prog("inject_events_repeat");
    if (send_fd_ < 0 || event_fd_ < 0 || repeat_fd_ < 0) error_ = "a program of the injector is missing";
}

RingInjector::~RingInjector() {
    if (obj_) bpf_object__close(obj_);
}

int RingInjector::run(int prog_fd, const void* ctx, uint32_t ctx_size, uint32_t repeat) {
    if (!error_.empty()) return -EINVAL;
    LIBBPF_OPTS(bpf_test_run_opts, opts);
    char packet[64] = {};
    if (ctx != nullptr) {
        opts.ctx_in = ctx;
        opts.ctx_size_in = ctx_size;
    } else {
        opts.data_in = packet;
        opts.data_size_in = sizeof packet;
        opts.repeat = repeat;
    }
    int rc = bpf_prog_test_run_opts(prog_fd, &opts);
    if (rc != 0) return rc < 0 ? rc : -rc;
    return static_cast<int>(opts.retval);
}

int RingInjector::send(const hv_send_event& record) { return run(send_fd_, &record, sizeof record, 0); }
int RingInjector::event(const hv_kernel_event& record) { return run(event_fd_, &record, sizeof record, 0); }
int RingInjector::events(uint32_t times) { return run(repeat_fd_, nullptr, 0, times); }

int newest_held_map(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    uint32_t found_id = 0;
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::string(e->d_name);
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:bpf-map") continue;
        bpf_map_info info{};
        uint32_t len = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0 || info.name[0] == 0) continue;
        if (name.compare(0, 15, info.name) != 0) continue;
        if (found < 0 || info.id > found_id) {
            found = fd;
            found_id = info.id;
        }
    }
    ::closedir(dir);
    return found;
}

int held_map_of(int pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int found = -1;
    uint32_t found_id = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((dir + "/" + e->d_name).c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        uint32_t id = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "map_id:", 7) == 0) id = static_cast<uint32_t>(std::strtoul(line + 7, nullptr, 10));
        std::fclose(f);
        if (id == 0 || (found >= 0 && id <= found_id)) continue;
        int fd = bpf_map_get_fd_by_id(id);
        if (fd < 0) continue;
        bpf_map_info info{};
        uint32_t len = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0 || name.compare(0, 15, info.name) != 0) {
            ::close(fd);
            continue;
        }
        if (found >= 0) ::close(found);
        found = fd;
        found_id = id;
    }
    ::closedir(d);
    return found;
}

}  // namespace hv::test
