#pragma once
// Where log lines are written, for a program that chooses (the daemon); others need none of it.
#include <cstddef>

namespace hv::log {

// From this call on, lines go to standard output from a writer thread of the process's own, in
// batches, so that a thread that logs never waits on the reader of the output (a full pipe) or on
// another thread's write: at most `max_bytes` wait to be written, and a line that finds no room
// waits for it (nothing is dropped). An ERROR line returns once it and every line before it are
// written, unless another ERROR line was written so less than 10 ms before: in a burst of them,
// those after the first go with the writer thread's next batch (a few ms later), as other lines
// do. Before this call (and in programs that never make it) each line is written at once.
void write_behind(std::size_t max_bytes = std::size_t{4} << 20);
// Returns once every line logged before the call is written (at once without write_behind()).
void flush();

}  // namespace hv::log
