#pragma once
// The queued crash reports as the crash-reports listing answers them.
#include <vector>

#include "crash_report/report.hpp"

namespace hv::api::routes {

// Walks the open queue directory `dir_fd` in listing order (the caller opens it and passes -1
// when it cannot be listed): every entry whose extension is exactly "json" takes one of 50
// places before it is read; files that cannot be read or are no report are skipped (their
// place stays used). Reads without a lock, deletes nothing; at most 50 files per call.
std::vector<crash_report::CrashReport> queued_crash_reports(int dir_fd);

}  // namespace hv::api::routes
