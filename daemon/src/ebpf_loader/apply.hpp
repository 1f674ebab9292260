#pragma once
// Applying one command to the kernel object's maps. Only the task that owns the object calls it.
//
// A map that is missing, or not of the kind and sizes the command needs, makes the command a
// silent no-op, as does an address text that is not a dotted-quad IPv4 address. A write the
// kernel refuses is not reported: the command's INFO line is written all the same, so the log
// says what was asked, not that the kernel map changed.
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/kernel_object.hpp"

namespace hv::ebpf_loader {

void apply_command(KernelObject& object, const EbpfCommand& command);

}  // namespace hv::ebpf_loader
