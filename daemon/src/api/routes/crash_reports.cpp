#include "api/routes/crash_reports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace hv::api::routes {

std::vector<crash_report::CrashReport> queued_crash_reports(int dir_fd) {
    std::vector<crash_report::CrashReport> out;
    if (dir_fd < 0) return out;
    const int walk_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (walk_fd < 0) return out;
    DIR* d = ::fdopendir(walk_fd);
    if (!d) {
        ::close(walk_fd);
        return out;
    }
    ::rewinddir(d);
    std::size_t places = 0;
    while (places < crash_report::kMaxQueued) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string name = e->d_name;
        if (!crash_report::has_json_extension(name)) continue;
        ++places;
        auto text = crash_report::read_queue_entry(dir_fd, name);
        if (!text) continue;
        if (auto report = crash_report::read_report(*text)) out.push_back(std::move(*report));
    }
    ::closedir(d);
    return out;
}

}  // namespace hv::api::routes
