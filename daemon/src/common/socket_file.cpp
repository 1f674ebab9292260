#include "common/socket_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"

namespace hv {

namespace {

// Whether something accepts on the socket file: 1 yes, 0 no (refused, gone), -1 cannot tell.
int accepting(const std::filesystem::path& path, int& err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) {
        err = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        err = errno;
        return -1;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 1;
    err = errno;
    // A full backlog still means a listener.
    if (err == EAGAIN || err == EINPROGRESS) return 1;
    if (err == ECONNREFUSED || err == ENOENT) return 0;
    return -1;
}

}  // namespace

Result<void> clear_socket_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::os(errno, "stat " + path.string()));
    }
    if (S_ISDIR(st.st_mode)) return fail(path.string() + " is a directory, not a socket");
    if (S_ISSOCK(st.st_mode)) {
        int err = 0;
        const int state = accepting(path, err);
        if (state == 1) return fail(path.string() + " is in use by another process");
        if (state < 0) return fail(Error::os(err, "connect to " + path.string() + " to see whether it is in use"));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno, "remove " + path.string()));
    return {};
}

}  // namespace hv
