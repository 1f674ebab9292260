#include "fscache/fscache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/utf8.hpp"

namespace hv::fscache {
namespace {

std::atomic<testing::AdviseFn> g_advise{&::posix_fadvise};

// Closes the descriptor on every path.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads an open file whole from its start. `text` requires valid UTF-8. The page-cache advice
// follows a complete read only. `cap`: the most bytes accepted; at most cap + 1 are ever read,
// whatever the file reports or becomes.
Result<std::string> read_open(int fd, bool text, size_t cap, bool rewind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::os(errno));
    if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(Error(std::string(kNotRegular)));
    if (rewind && ::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::os(errno));

    // The size only sizes the buffer (one byte more, so that the end shows without growing);
    // files that report 0 (/proc, /sys) or grow while read are read on to the end.
    const size_t limit = cap == kNoCap ? cap : cap + 1;
    const size_t reported = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
    if (reported > cap) return fail(Error(std::string(kTooLarge)));
    std::string buf;
    buf.resize(std::min(std::max<size_t>(reported + 1, 4096), limit));
    size_t len = 0;
    while (true) {
        if (len == buf.size()) {
            if (len >= limit) break;
            buf.resize(std::min(limit, buf.size() > limit / 2 ? limit : buf.size() * 2));
        }
        const ssize_t r = ::read(fd, buf.data() + len, buf.size() - len);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (r == 0) break;
        len += static_cast<size_t>(r);
    }
    if (len > cap) return fail(Error(std::string(kTooLarge)));
    buf.resize(len);
    if (text && !utf8::is_valid(buf)) return fail(Error(std::string(kInvalidUtf8)));

    (void)g_advise.load(std::memory_order_relaxed)(fd, 0, 0, POSIX_FADV_DONTNEED);
    return buf;
}

Result<std::string> read_whole(const std::filesystem::path& path, bool text, size_t cap) {
    // O_NONBLOCK and O_NOCTTY keep a FIFO or a terminal from blocking or adopting the process
    // before the type check refuses it; they change nothing for a regular file.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return fail(Error::os(errno));
    return read_open(f.fd, text, cap, false);
}

}  // namespace

Result<std::string> read_to_string(const std::filesystem::path& path, size_t max_bytes) {
    return read_whole(path, true, max_bytes);
}

Result<std::string> read(const std::filesystem::path& path, size_t max_bytes) { return read_whole(path, false, max_bytes); }

Result<std::string> read(int fd, size_t max_bytes) { return read_open(fd, false, max_bytes, true); }

namespace testing {
AdviseFn set_advise(AdviseFn fn) { return g_advise.exchange(fn ? fn : &::posix_fadvise); }
}  // namespace testing

}  // namespace hv::fscache
