#pragma once
// What the loader needs of the kernel and of one kernel object, behind an interface so that its
// steps run the same against the real kernel (libbpf) and against an in-memory stand-in.
//
// Lifecycle: KernelBackend::open parses the object file; the caller points LSM programs at their
// hooks, then load() loads the chosen programs in one go (a program the kernel refuses is left
// out, with the kernel's error kept); then programs are attached one by one and maps written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hv::ebpf_loader {

enum class MapKind { Hash, LruHash, Array, PerCpuArray, RingBuffer, Other };
enum class ProgramKind {
    Lsm,
    Tracepoint,     // a classic tracepoint ("tp/<category>/<name>")
    TracepointBtf,  // a BTF tracepoint ("tp_btf/<name>")
    CgroupSockAddr,
    Other,
};

std::string_view describe(MapKind kind);
std::string_view describe(ProgramKind kind);

struct MapInfo {
    MapKind kind = MapKind::Other;
    uint32_t key_size = 0;
    uint32_t value_size = 0;
    uint32_t max_entries = 0;
};

struct ProgramInfo {
    ProgramKind kind = ProgramKind::Other;
    // What the object names as its attach point: an LSM hook ("file_open"), a tracepoint
    // ("sched/sched_process_fork" classic, "sched_process_fork" BTF), a cgroup attach type
    // ("connect4").
    std::string attach_to;
};

// Reading a ring buffer: every complete record waiting is handed to `on_record`, in order, until
// the ring is empty or `on_record` returns false (that record counts as consumed all the same).
class RingReader {
public:
    virtual ~RingReader() = default;
    // The number of records handed over, or a negative errno.
    virtual int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) = 0;
    // A descriptor that turns readable when records wait (-1 when there is none to poll).
    virtual int poll_fd() const = 0;
};

// One map of the object. Return values are 0 or an errno.
class KernelMap {
public:
    virtual ~KernelMap() = default;
    virtual MapInfo info() const = 0;
    // How many values one key holds: the number of possible CPUs for a per-CPU map, else 1.
    virtual std::size_t values_per_key() const { return 1; }
    // The map's descriptor, for a caller that shares the map with another object (-1: none).
    virtual int fd() const { return -1; }
    // For per-CPU maps `value` holds one value per possible CPU (values_per_key() of them, each
    // padded to 8 bytes).
    virtual int lookup(std::span<const uint8_t> key, std::span<uint8_t> value) const = 0;
    // Creates or replaces (BPF_ANY).
    virtual int update(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
    virtual int remove(std::span<const uint8_t> key) = 0;
    // The key after `key` (the first key when `key` is empty); ENOENT after the last one.
    virtual int next_key(std::span<const uint8_t> key, std::span<uint8_t> next) const = 0;
    // A reader over a ring-buffer map.
    virtual Result<std::unique_ptr<RingReader>> read_ring() = 0;
};

// Keeps one attached program in force while it lives.
class Attachment {
public:
    virtual ~Attachment() = default;
};

class KernelObject {
public:
    virtual ~KernelObject() = default;

    // -- programs
    virtual std::optional<ProgramInfo> program(std::string_view name) const = 0;
    // Points an LSM program at a hook before load().
    virtual void set_lsm_hook(std::string_view program, std::string_view hook) = 0;
    // Loads the object with exactly these programs. Each program's outcome is learnt first, so a
    // program the kernel refuses costs only itself; fails only when the object itself cannot be
    // loaded (maps, BTF, relocation). `fallbacks` maps a program to another of the object that
    // is loaded in its place, and only then, when the kernel refuses the program itself (its
    // refusal stays readable through load_error).
    virtual Result<void> load(const std::vector<std::string>& programs,
                              const std::map<std::string, std::string>& fallbacks) = 0;
    // After load(): the kernel's reason for refusing a program, none when it is loaded.
    virtual std::optional<Error> load_error(std::string_view program) const = 0;
    // LSM programs and tracepoints.
    virtual Result<std::unique_ptr<Attachment>> attach(std::string_view program) = 0;
    // Cgroup programs, at the cgroup directory open as `cgroup_fd`.
    virtual Result<std::unique_ptr<Attachment>> attach_cgroup(std::string_view program, int cgroup_fd) = 0;

    // -- maps (after load())
    // The map of that name, or nullptr; owned by the object.
    virtual KernelMap* map(std::string_view name) = 0;
    // Takes a map out of the object (none when absent or already taken).
    virtual std::unique_ptr<KernelMap> take_map(std::string_view name) = 0;
};

// The kernel side of start-up.
class KernelBackend {
public:
    virtual ~KernelBackend() = default;
    // Reads the running kernel's BTF type information, kept until release_btf().
    virtual Result<void> load_btf() = 0;
    virtual void release_btf() = 0;
    // Parses the object file (nothing reaches the kernel yet).
    virtual Result<std::unique_ptr<KernelObject>> open(const std::string& path) = 0;
    // Where the cgroup2 hierarchy is mounted, if anywhere.
    virtual std::optional<std::filesystem::path> cgroup2_mount() = 0;
};

// A reader over the ring-buffer map open as `map_fd` (libbpf), for a caller that loads an object
// of its own; the map must outlive the reader.
Result<std::unique_ptr<RingReader>> open_ring_reader(int map_fd);

// The real kernel, through libbpf. libbpf's own messages go to the log at DEBUG.
std::unique_ptr<KernelBackend> libbpf_backend();

// Points libbpf's process-wide print callback at the log (DEBUG), once; never standard error.
// Every user of libbpf in the daemon calls this instead of setting a callback of its own.
void route_libbpf_output();

// An errno, or one of libbpf's own codes (4000 and up) with libbpf's text for it; either sign.
Error libbpf_error(int err, std::string_view what);

}  // namespace hv::ebpf_loader
