#include "common/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace hv::search_path {

bool is_executable_file(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<std::string> find(std::string_view program, std::string_view search, EmptyEntry empty) {
    for (;;) {
        const auto colon = search.find(':');
        const std::string_view dir = search.substr(0, colon);
        if (!dir.empty() || empty == EmptyEntry::working_directory) {
            std::string candidate(dir.empty() ? std::string_view(".") : dir);
            candidate += '/';
            candidate += program;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search.remove_prefix(colon + 1);
    }
}

}  // namespace hv::search_path
