#pragma once
// What the kernel runs: the programs the last loader start attached, in the order of the
// program table, and each one it could not run with the stage where that failed and why.
#include <string>
#include <vector>

namespace hv::ebpf_loader {

enum class AttachStage {
    Missing,       // the object has no such program
    TypeMismatch,  // the program is not of the kind its table entry needs
    Load,          // the kernel refused to load it
    Attach,        // it loaded, but could not be attached
};
std::string_view describe(AttachStage stage);  // "missing", "type", "load", "attach"

struct RefusedProgram {
    std::string program;
    AttachStage stage = AttachStage::Load;
    std::string error;
    bool operator==(const RefusedProgram&) const = default;
};

struct AttachReport {
    bool started = false;  // a start got as far as loading the object
    std::vector<std::string> attached;
    std::vector<RefusedProgram> refused;
    bool degraded() const { return !started || !refused.empty(); }
};

// The number of LSM programs the loader attaches, and how many of them a report shows attached.
std::size_t lsm_program_count();
std::size_t lsm_attached_count(const AttachReport& report);

// A copy of the report of the last start (empty, not started, before any).
AttachReport attach_report();
// Replaces the report (the loader's start does this).
void set_attach_report(AttachReport report);

}  // namespace hv::ebpf_loader
