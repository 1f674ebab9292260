#include "kernel_object/object.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/cgroup.hpp"

namespace hv::test {
namespace {

std::string& libbpf_log() {
    static std::string log;
    return log;
}

int capture_print(libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    char line[4096];
    int n = vsnprintf(line, sizeof line, format, args);
    if (n > 0) libbpf_log().append(line, std::min<std::size_t>(n, sizeof line - 1));
    return 0;
}

bool is_lsm(bpf_program* p) { return bpf_program__type(p) == BPF_PROG_TYPE_LSM; }

constexpr std::string_view kTwinSuffix = "_basename";

bool is_twin(std::string_view name) {
    return name.size() > kTwinSuffix.size() && name.substr(name.size() - kTwinSuffix.size()) == kTwinSuffix;
}

// Whether a program belongs to the chosen set: a twin only in the base-name set, a program with
// a twin only in the full-path set.
bool chosen(bpf_object* obj, bpf_program* p, FileOpenPrograms file_open) {
    std::string name = bpf_program__name(p);
    if (is_twin(name)) return file_open == FileOpenPrograms::BaseName;
    bool has_twin = bpf_object__find_program_by_name(obj, (name + std::string(kTwinSuffix)).c_str()) != nullptr;
    return !has_twin || file_open == FileOpenPrograms::FullPath;
}

}  // namespace

bool in_guest() {
    const char* v = std::getenv("HV_IN_GUEST");
    return v != nullptr && std::string(v) == "1";
}

LoadedObject::LoadedObject(FileOpenPrograms file_open) {
    libbpf_set_print(capture_print);
    for (int attempt = 0; attempt < 2 && obj_ == nullptr; ++attempt) {
        libbpf_log().clear();
        bpf_object* obj = bpf_object__open_file(object_path(), nullptr);
        if (obj == nullptr) {
            error_ = "cannot open " + std::string(object_path()) + ": " + std::strerror(errno);
            return;
        }
        bool with_lsm = attempt == 0;
        bpf_program* p;
        bpf_object__for_each_program(p, obj) {
            bpf_program__set_autoload(p, chosen(obj, p, file_open) && (with_lsm || !is_lsm(p)));
        }
        if (bpf_object__load(obj) != 0) {
            error_ += (with_lsm ? "with LSM programs: " : "without LSM programs: ") + libbpf_log();
            bpf_object__close(obj);
            continue;
        }
        obj_ = obj;
        lsm_loaded_ = with_lsm;
    }
    if (obj_ == nullptr) return;

    int cgroup_fd = -1;
    if (auto mount = cgroup::cgroup2_mount()) cgroup_fd = open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bpf_program* p;
    bpf_object__for_each_program(p, obj_) {
        if (!bpf_program__autoload(p)) continue;
        bpf_link* link = nullptr;
        if (bpf_program__type(p) == BPF_PROG_TYPE_CGROUP_SOCK_ADDR) {
            if (cgroup_fd >= 0) link = bpf_program__attach_cgroup(p, cgroup_fd);
            else errno = ENOENT;
        } else {
            link = bpf_program__attach(p);
        }
        if (link == nullptr) {
            attach_failures_.push_back(std::string(bpf_program__name(p)) + ": " + std::strerror(errno));
            continue;
        }
        links_.push_back(link);
        attached_.push_back(bpf_program__name(p));
    }
    if (cgroup_fd >= 0) close(cgroup_fd);

    events_ = ring_buffer__new(
        map_fd("events"),
        [](void* ctx, void* data, size_t size) {
            auto* self = static_cast<LoadedObject*>(ctx);
            if (size >= sizeof(hv_kernel_event)) {
                hv_kernel_event e;
                std::memcpy(&e, data, sizeof e);
                self->event_items_.push_back(e);
            }
            return 0;
        },
        this, nullptr);
    sends_ = ring_buffer__new(
        map_fd("send_events"),
        [](void* ctx, void* data, size_t size) {
            auto* self = static_cast<LoadedObject*>(ctx);
            auto* bytes = static_cast<uint8_t*>(data);
            self->send_items_.emplace_back(bytes, bytes + size);
            return 0;
        },
        this, nullptr);
}

LoadedObject::~LoadedObject() {
    if (events_) ring_buffer__free(events_);
    if (sends_) ring_buffer__free(sends_);
    for (auto* l : links_) bpf_link__destroy(l);
    if (obj_) bpf_object__close(obj_);
}

int LoadedObject::map_fd(const char* name) const {
    bpf_map* m = obj_ ? bpf_object__find_map_by_name(obj_, name) : nullptr;
    if (m == nullptr) throw std::runtime_error(std::string("no map ") + name);
    return bpf_map__fd(m);
}

void LoadedObject::update(const char* map, const void* key, const void* value) {
    if (bpf_map_update_elem(map_fd(map), key, value, BPF_ANY) != 0)
        throw std::runtime_error(std::string("update ") + map + ": " + std::strerror(errno));
}

void LoadedObject::remove(const char* map, const void* key) { bpf_map_delete_elem(map_fd(map), key); }

void LoadedObject::set_config(uint8_t enabled, uint8_t monitor_all, uint8_t enforce, uint8_t dlp) {
    hv_config c{};
    c.enabled = enabled;
    c.monitor_all = monitor_all;
    c.enforce = enforce;
    c.dlp = dlp;
    uint32_t zero = 0;
    update("config_map", &zero, &c);
}

void LoadedObject::set_pid(const char* map, uint32_t pid) {
    uint8_t one = 1;
    update(map, &pid, &one);
}

void LoadedObject::clear_pid(const char* map, uint32_t pid) { remove(map, &pid); }

std::vector<hv_kernel_event> LoadedObject::take_events() {
    if (events_) ring_buffer__consume(events_);
    return std::exchange(event_items_, {});
}

std::vector<std::vector<uint8_t>> LoadedObject::take_sends() {
    if (sends_) ring_buffer__consume(sends_);
    return std::exchange(send_items_, {});
}

Child::Child(std::vector<Step> steps) {
    int go[2], done[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        close(go[1]);
        close(done[0]);
        for (auto& s : steps) {
            char c;
            if (read(go[0], &c, 1) != 1) _exit(100);
            int err = s();
            if (write(done[1], &err, sizeof err) != sizeof err) _exit(101);
        }
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    go_ = go[1];
    done_ = done[0];
}

Child::~Child() {
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (go_ >= 0) close(go_);
    if (done_ >= 0) close(done_);
}

int Child::step() {
    char c = 1;
    if (write(go_, &c, 1) != 1) return -1;
    int err = -1;
    if (read(done_, &err, sizeof err) != sizeof err) return -1;
    return err;
}

int Child::wait() {
    if (pid_ <= 0 || waited_) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return status;
}

}  // namespace hv::test
