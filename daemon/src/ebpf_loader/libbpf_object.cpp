// The kernel object through libbpf.
//
// libbpf loads an object all or nothing, so a kernel that refuses one program type would cost
// every program. Each chosen program's outcome is learnt first: a two-instruction program of the
// same type and attach point is loaded straight through the bpf system call (cheap: no object,
// no maps), and only the programs that pass it take part in the one real load. Should that load
// still fail (the verifier refused a program itself), every remaining program is tried alone in a
// throw-away copy of the object that shares the maps, a refused one's fallback likewise, and the
// real load runs with the ones that loaded.
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "common/cgroup.hpp"
#include "common/log.hpp"
#include "common/procfs.hpp"
#include "ebpf_loader/kernel_object.hpp"

namespace hv::ebpf_loader {

namespace {

// A larger object file is not one of ours.
constexpr std::size_t kMaxObjectBytes = std::size_t{256} << 20;

constexpr std::string_view kLibbpfTarget = "halvorin_daemon::ebpf_loader::libbpf";

// libbpf's print callback is process-wide: set once, and never to standard error.
int print_to_log(libbpf_print_level level, const char* format, va_list args) {
    if (!log::enabled(log::Level::Debug, kLibbpfTarget)) return 0;
    char line[2048];
    int n = vsnprintf(line, sizeof line, format, args);
    if (n <= 0) return 0;
    std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    log::write(log::Level::Debug, text, {{"level", level == LIBBPF_WARN ? "warn" : level == LIBBPF_INFO ? "info" : "debug"}},
               kLibbpfTarget);
    return 0;
}

MapKind map_kind(bpf_map_type t) {
    switch (t) {
        case BPF_MAP_TYPE_HASH: return MapKind::Hash;
        case BPF_MAP_TYPE_LRU_HASH: return MapKind::LruHash;
        case BPF_MAP_TYPE_ARRAY: return MapKind::Array;
        case BPF_MAP_TYPE_PERCPU_ARRAY: return MapKind::PerCpuArray;
        case BPF_MAP_TYPE_RINGBUF: return MapKind::RingBuffer;
        default: return MapKind::Other;
    }
}

ProgramInfo program_info(const bpf_program* p) {
    ProgramInfo info;
    std::string_view section = bpf_program__section_name(p);
    auto after = [&](std::string_view prefix) {
        return section.substr(0, prefix.size()) == prefix ? std::string(section.substr(prefix.size())) : std::string();
    };
    switch (bpf_program__type(p)) {
        case BPF_PROG_TYPE_LSM:
            info.kind = ProgramKind::Lsm;
            info.attach_to = after("lsm/");
            if (info.attach_to.empty()) info.attach_to = after("lsm.s/");
            break;
        case BPF_PROG_TYPE_TRACEPOINT:
            info.kind = ProgramKind::Tracepoint;
            info.attach_to = after("tp/");
            if (info.attach_to.empty()) info.attach_to = after("tracepoint/");
            break;
        case BPF_PROG_TYPE_TRACING:
            if (bpf_program__expected_attach_type(p) == BPF_TRACE_RAW_TP) {
                info.kind = ProgramKind::TracepointBtf;
                info.attach_to = after("tp_btf/");
            }
            break;
        case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
            info.kind = ProgramKind::CgroupSockAddr;
            info.attach_to = after("cgroup/");
            break;
        default: break;
    }
    return info;
}

class LibbpfRing : public RingReader {
public:
    static Result<std::unique_ptr<RingReader>> open(int map_fd) {
        auto ring = std::unique_ptr<LibbpfRing>(new LibbpfRing());
        ring->rb_ = ring_buffer__new(map_fd, &LibbpfRing::on_sample, ring.get(), nullptr);
        if (ring->rb_ == nullptr) return fail(libbpf_error(errno, "open the ring buffer"));
        return std::unique_ptr<RingReader>(std::move(ring));
    }
    ~LibbpfRing() override {
        if (rb_) ring_buffer__free(rb_);
    }
    int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) override {
        sink_ = &on_record;
        int n = ring_buffer__consume(rb_);
        sink_ = nullptr;
        return n;
    }
    int poll_fd() const override { return ring_buffer__epoll_fd(rb_); }

private:
    LibbpfRing() = default;
    static int on_sample(void* ctx, void* data, size_t size) {
        auto* self = static_cast<LibbpfRing*>(ctx);
        // A negative answer makes libbpf stop after this record (it is consumed).
        if (self->sink_ && !(*self->sink_)(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)))
            return -ECANCELED;
        return 0;
    }
    ring_buffer* rb_ = nullptr;
    const std::function<bool(std::span<const uint8_t>)>* sink_ = nullptr;
};

class LibbpfMap : public KernelMap {
public:
    LibbpfMap(int fd, bool owned, MapInfo info) : fd_(fd), owned_(owned), info_(info) {}
    ~LibbpfMap() override {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    MapInfo info() const override { return info_; }
    std::size_t values_per_key() const override {
        if (info_.kind != MapKind::PerCpuArray) return 1;
        int cpus = libbpf_num_possible_cpus();
        return static_cast<std::size_t>(cpus > 0 ? cpus : 1);
    }
    int fd() const override { return fd_; }

    int lookup(std::span<const uint8_t> key, std::span<uint8_t> value) const override {
        if (key.size() != info_.key_size || value.size() != value_room()) return EINVAL;
        return result(bpf_map_lookup_elem(fd_, key.data(), value.data()));
    }
    int update(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
        if (key.size() != info_.key_size || value.size() != value_room()) return EINVAL;
        return result(bpf_map_update_elem(fd_, key.data(), value.data(), BPF_ANY));
    }
    int remove(std::span<const uint8_t> key) override {
        if (key.size() != info_.key_size) return EINVAL;
        return result(bpf_map_delete_elem(fd_, key.data()));
    }
    int next_key(std::span<const uint8_t> key, std::span<uint8_t> next) const override {
        if ((!key.empty() && key.size() != info_.key_size) || next.size() != info_.key_size) return EINVAL;
        return result(bpf_map_get_next_key(fd_, key.empty() ? nullptr : key.data(), next.data()));
    }
    Result<std::unique_ptr<RingReader>> read_ring() override {
        if (info_.kind != MapKind::RingBuffer) return fail("not a ring buffer");
        return LibbpfRing::open(fd_);
    }

private:
    static int result(int rc) { return rc < 0 ? -rc : 0; }
    std::size_t value_room() const {
        if (info_.kind != MapKind::PerCpuArray) return info_.value_size;
        return ((info_.value_size + 7) / 8 * 8) * values_per_key();
    }
    int fd_;
    bool owned_;
    MapInfo info_;
};

class LibbpfLink : public Attachment {
public:
    explicit LibbpfLink(bpf_link* link) : link_(link) {}
    ~LibbpfLink() override { bpf_link__destroy(link_); }

private:
    bpf_link* link_;
};

struct ObjectCloser {
    void operator()(bpf_object* o) const { bpf_object__close(o); }
};
using ObjectPtr = std::unique_ptr<bpf_object, ObjectCloser>;

class LibbpfObject : public KernelObject {
public:
    LibbpfObject(std::string path, std::vector<char> bytes, ObjectPtr opened, const btf* vmlinux)
        : path_(std::move(path)), bytes_(std::move(bytes)), opened_(std::move(opened)), vmlinux_(vmlinux) {}

    std::optional<ProgramInfo> program(std::string_view name) const override {
        const bpf_program* p = bpf_object__find_program_by_name(opened_.get(), std::string(name).c_str());
        if (p == nullptr) return std::nullopt;
        return program_info(p);
    }

    void set_lsm_hook(std::string_view program, std::string_view hook) override {
        hooks_[std::string(program)] = std::string(hook);
    }

    Result<void> load(const std::vector<std::string>& programs,
                      const std::map<std::string, std::string>& fallbacks) override {
        std::vector<std::string> candidates;
        for (const auto& name : programs) {
            if (auto refused = quick_probe(name)) {
                outcomes_[name] = std::move(*refused);
            } else {
                candidates.push_back(name);
            }
        }
        auto obj = open_copy(candidates);
        if (!obj) return fail(std::move(obj.error()));
        int rc = bpf_object__load(obj->get());
        if (rc == 0) {
            loaded_ = std::move(*obj);
            for (const auto& name : candidates) outcomes_.erase(name);
            vmlinux_ = nullptr;
            return {};
        }
        obj->reset();
        auto r = load_one_by_one(candidates, fallbacks);
        vmlinux_ = nullptr;
        return r;
    }

    std::optional<Error> load_error(std::string_view program) const override {
        auto it = outcomes_.find(std::string(program));
        if (it != outcomes_.end()) return it->second;
        if (loaded_ && find_loaded(program) == nullptr) return Error("the program is not part of the loaded object");
        return std::nullopt;
    }

    Result<std::unique_ptr<Attachment>> attach(std::string_view program) override {
        bpf_program* p = find_loaded(program);
        if (p == nullptr) return fail("the program is not loaded");
        bpf_link* link = bpf_program__attach(p);
        if (link == nullptr) return fail(libbpf_error(errno, "attach"));
        return std::unique_ptr<Attachment>(new LibbpfLink(link));
    }

    Result<std::unique_ptr<Attachment>> attach_cgroup(std::string_view program, int cgroup_fd) override {
        bpf_program* p = find_loaded(program);
        if (p == nullptr) return fail("the program is not loaded");
        bpf_link* link = bpf_program__attach_cgroup(p, cgroup_fd);
        if (link == nullptr) return fail(libbpf_error(errno, "attach to the cgroup"));
        return std::unique_ptr<Attachment>(new LibbpfLink(link));
    }

    KernelMap* map(std::string_view name) override {
        std::string key(name);
        if (taken_.count(key)) return nullptr;
        auto it = maps_.find(key);
        if (it != maps_.end()) return it->second.get();
        if (!loaded_) return nullptr;
        bpf_map* m = bpf_object__find_map_by_name(loaded_.get(), key.c_str());
        if (m == nullptr || bpf_map__fd(m) < 0) return nullptr;
        auto made = std::make_unique<LibbpfMap>(bpf_map__fd(m), false, info_of(m));
        return maps_.emplace(key, std::move(made)).first->second.get();
    }

    std::unique_ptr<KernelMap> take_map(std::string_view name) override {
        std::string key(name);
        if (taken_.count(key) || !loaded_) return nullptr;
        bpf_map* m = bpf_object__find_map_by_name(loaded_.get(), key.c_str());
        if (m == nullptr || bpf_map__fd(m) < 0) return nullptr;
        // Its own descriptor, so that it lives on whatever happens to the object.
        int fd = fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        taken_.insert(key);
        maps_.erase(key);
        return std::make_unique<LibbpfMap>(fd, true, info_of(m));
    }

private:
    static MapInfo info_of(const bpf_map* m) {
        return MapInfo{map_kind(bpf_map__type(m)), bpf_map__key_size(m), bpf_map__value_size(m),
                       bpf_map__max_entries(m)};
    }

    bpf_program* find_loaded(std::string_view name) const {
        if (!loaded_) return nullptr;
        bpf_program* p = bpf_object__find_program_by_name(loaded_.get(), std::string(name).c_str());
        if (p == nullptr || bpf_program__fd(p) < 0) return nullptr;
        return p;
    }

    // A fresh copy of the object in which only `programs` load, LSM programs at their hooks, and
    // (when `shared` is given) the maps of `shared` instead of new ones.
    Result<ObjectPtr> open_copy(const std::vector<std::string>& programs, bpf_object* shared = nullptr) const {
        LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "halvorin");
        ObjectPtr obj(bpf_object__open_mem(bytes_.data(), bytes_.size(), &opts));
        if (!obj) return fail(libbpf_error(errno, "open " + path_));
        bpf_program* p;
        bpf_object__for_each_program(p, obj.get()) {
            std::string name = bpf_program__name(p);
            bool wanted = std::find(programs.begin(), programs.end(), name) != programs.end();
            bpf_program__set_autoload(p, wanted);
            auto hook = hooks_.find(name);
            if (wanted && hook != hooks_.end() && bpf_program__type(p) == BPF_PROG_TYPE_LSM) {
                int rc = bpf_program__set_attach_target(p, 0, hook->second.c_str());
                if (rc != 0) return fail(libbpf_error(rc, "point " + name + " at " + hook->second));
            }
        }
        if (shared != nullptr) {
            bpf_map* m;
            bpf_object__for_each_map(m, obj.get()) {
                bpf_map* from = bpf_object__find_map_by_name(shared, bpf_map__name(m));
                if (from == nullptr) continue;
                int rc = bpf_map__reuse_fd(m, bpf_map__fd(from));
                if (rc != 0) return fail(libbpf_error(rc, std::string("share map ") + bpf_map__name(m)));
            }
        }
        return obj;
    }

    // The kernel's answer for a minimal program of the same type and attach point; none when the
    // kernel accepts it (or when this type has no such probe).
    std::optional<Error> quick_probe(const std::string& name) const {
        if (vmlinux_ == nullptr) return std::nullopt;
        const bpf_program* p = bpf_object__find_program_by_name(opened_.get(), name.c_str());
        if (p == nullptr) return std::nullopt;
        ProgramInfo info = program_info(p);
        LIBBPF_OPTS(bpf_prog_load_opts, opts);
        bpf_prog_type type;
        switch (info.kind) {
            case ProgramKind::Lsm: {
                auto hook = hooks_.find(name);
                std::string target = hook != hooks_.end() ? hook->second : info.attach_to;
                int id = btf__find_by_name_kind(vmlinux_, ("bpf_lsm_" + target).c_str(), BTF_KIND_FUNC);
                if (id < 0) return Error("the kernel has no LSM hook " + target);
                type = BPF_PROG_TYPE_LSM;
                opts.expected_attach_type = BPF_LSM_MAC;
                opts.attach_btf_id = static_cast<uint32_t>(id);
                break;
            }
            case ProgramKind::TracepointBtf: {
                int id = btf__find_by_name_kind(vmlinux_, ("btf_trace_" + info.attach_to).c_str(), BTF_KIND_TYPEDEF);
                if (id < 0) return Error("the kernel has no tracepoint " + info.attach_to);
                type = BPF_PROG_TYPE_TRACING;
                opts.expected_attach_type = BPF_TRACE_RAW_TP;
                opts.attach_btf_id = static_cast<uint32_t>(id);
                break;
            }
            case ProgramKind::Tracepoint: type = BPF_PROG_TYPE_TRACEPOINT; break;
            case ProgramKind::CgroupSockAddr:
                type = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
                opts.expected_attach_type = bpf_program__expected_attach_type(p);
                break;
            default: return std::nullopt;
        }
        // r0 = 0; exit
        const bpf_insn insns[] = {
            {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
            {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
        };
        int fd = bpf_prog_load(type, "hv_probe", "GPL", insns, 2, &opts);
        if (fd < 0) return libbpf_error(fd, "the BPF_PROG_LOAD syscall failed");
        ::close(fd);
        return std::nullopt;
    }

    Result<void> load_one_by_one(const std::vector<std::string>& candidates,
                                 const std::map<std::string, std::string>& fallbacks) {
        auto holder = open_copy({});
        if (!holder) return fail(std::move(holder.error()));
        int rc = bpf_object__load(holder->get());
        if (rc != 0) return fail(libbpf_error(rc, "load " + path_));
        std::vector<std::string> accepted;
        // Loads `name` alone; true when the kernel takes it.
        auto try_alone = [&](const std::string& name) -> Result<bool> {
            auto probe = open_copy({name}, holder->get());
            if (!probe) return fail(std::move(probe.error()));
            int err = bpf_object__load(probe->get());
            if (err == 0) {
                accepted.push_back(name);
                outcomes_.erase(name);
                return true;
            }
            outcomes_[name] = libbpf_error(err, "the BPF_PROG_LOAD syscall failed");
            return false;
        };
        for (const auto& name : candidates) {
            auto loaded = try_alone(name);
            if (!loaded) return fail(std::move(loaded.error()));
            auto fallback = fallbacks.find(name);
            if (*loaded || fallback == fallbacks.end()) continue;
            if (auto backup = try_alone(fallback->second); !backup) return fail(std::move(backup.error()));
        }
        auto final_obj = open_copy(accepted, holder->get());
        if (!final_obj) return fail(std::move(final_obj.error()));
        rc = bpf_object__load(final_obj->get());
        if (rc != 0) return fail(libbpf_error(rc, "load " + path_));
        loaded_ = std::move(*final_obj);
        return {};
    }

    std::string path_;
    std::vector<char> bytes_;
    ObjectPtr opened_;
    const btf* vmlinux_;
    std::map<std::string, std::string> hooks_;
    std::map<std::string, Error> outcomes_;
    ObjectPtr loaded_;
    std::map<std::string, std::unique_ptr<KernelMap>> maps_;
    std::set<std::string> taken_;
};

class LibbpfBackend : public KernelBackend {
public:
    LibbpfBackend() { route_libbpf_output(); }
    ~LibbpfBackend() override { release_btf(); }

    Result<void> load_btf() override {
        release_btf();
        btf_ = btf__load_vmlinux_btf();
        if (btf_ == nullptr) return fail(libbpf_error(errno, "read the kernel BTF"));
        return {};
    }
    void release_btf() override {
        if (btf_) btf__free(btf_);
        btf_ = nullptr;
    }

    Result<std::unique_ptr<KernelObject>> open(const std::string& path) override {
        errno = 0;
        const auto text = procfs::read_file(path, kMaxObjectBytes);
        if (!text) return fail(libbpf_error(errno ? errno : ENOENT, "read " + path));
        std::vector<char> bytes(text->begin(), text->end());
        if (bytes.empty()) return fail(path + " is empty");
        LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "halvorin");
        ObjectPtr opened(bpf_object__open_mem(bytes.data(), bytes.size(), &opts));
        if (!opened) return fail(libbpf_error(errno, "parse " + path));
        return std::unique_ptr<KernelObject>(new LibbpfObject(path, std::move(bytes), std::move(opened), btf_));
    }

    std::optional<std::filesystem::path> cgroup2_mount() override { return cgroup::cgroup2_mount(); }

private:
    btf* btf_ = nullptr;
};

}  // namespace

void route_libbpf_output() {
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(print_to_log); });
}

Result<std::unique_ptr<RingReader>> open_ring_reader(int map_fd) { return LibbpfRing::open(map_fd); }

std::unique_ptr<KernelBackend> libbpf_backend() { return std::make_unique<LibbpfBackend>(); }

Error libbpf_error(int err, std::string_view what) {
    err = err < 0 ? -err : err;
    if (err >= __LIBBPF_ERRNO__START) {
        char text[128] = {};
        libbpf_strerror(err, text, sizeof text);
        return Error(std::string(what) + ": " + text);
    }
    return Error::os(err, what);
}

}  // namespace hv::ebpf_loader
