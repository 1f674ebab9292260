#include "client.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string default_api() {
    const char* v = std::getenv("HV_API");
    if (v != nullptr && utf8::is_valid(v)) return v;
    return std::string(kDefaultApi);
}

std::string default_sock() {
    std::string system = paths::sys("/var/run/halvorin/daemon.sock").string();
    if (exists_following_links(system)) return system;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && utf8::is_valid(xdg)) {
        std::string under = (std::filesystem::path(xdg) / "halvorin/daemon.sock").string();
        if (exists_following_links(under)) return under;
    }
    return (paths::temp_dir() / "halvorin/daemon.sock").string();
}

}  // namespace hv::cli
