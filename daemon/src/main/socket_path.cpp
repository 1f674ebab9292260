#include "main/socket_path.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::daemon {

GetEnv process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::filesystem::path dev_sock(const GetEnv& env) {
    std::filesystem::path base;
    if (auto x = env("XDG_RUNTIME_DIR"); x && utf8::is_valid(*x)) {
        base = *x;
    } else if (auto t = env("TMPDIR"); t && !t->empty()) {
        base = *t;
    } else {
        base = "/tmp";
    }
    return base / "halvorin" / "daemon.sock";
}

std::filesystem::path dev_sock() { return dev_sock(process_env()); }

std::filesystem::path choose_socket_path(const std::optional<std::string>& configured, uid_t euid, const GetEnv& env) {
    if (configured) return std::filesystem::path(*configured);
    if (euid == 0) return paths::sys(kRootSocketPath);
    log::warn(kNonRootSocketWarning);
    return dev_sock(env);
}

}  // namespace hv::daemon
