#include "ebpf_loader/kernel_object.hpp"

namespace hv::ebpf_loader {

std::string_view describe(MapKind kind) {
    switch (kind) {
        case MapKind::Hash: return "hash";
        case MapKind::LruHash: return "lru_hash";
        case MapKind::Array: return "array";
        case MapKind::PerCpuArray: return "percpu_array";
        case MapKind::RingBuffer: return "ringbuf";
        case MapKind::Other: break;
    }
    return "other";
}

std::string_view describe(ProgramKind kind) {
    switch (kind) {
        case ProgramKind::Lsm: return "lsm";
        case ProgramKind::Tracepoint: return "tracepoint";
        case ProgramKind::TracepointBtf: return "tp_btf";
        case ProgramKind::CgroupSockAddr: return "cgroup_sock_addr";
        case ProgramKind::Other: break;
    }
    return "other";
}

}  // namespace hv::ebpf_loader
