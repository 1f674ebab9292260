#include "api/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/error.hpp"
#include "common/log.hpp"

namespace hv::api {
namespace {

constexpr std::size_t kMaxFileSize = 256u << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `rel` below `dirfd`; no resolution step may leave the directory.
int open_beneath(int dirfd, const std::string& rel, int flags) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;
    // Kernels without openat2: walk the components and refuse every symbolic link.
    int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return -1;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = rel.find('/', pos);
        std::string comp = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        int next;
        if (slash == std::string::npos) next = ::openat(cur, comp.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
        else next = ::openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        int saved = errno;
        ::close(cur);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        if (slash == std::string::npos) return next;
        cur = next;
        pos = slash + 1;
    }
}

bool missing_errno(int e) {
    return e == ENOENT || e == ENOTDIR || e == EXDEV || e == ELOOP || e == ENAMETOOLONG || e == ENXIO;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<time_t> parse_http_date(std::string_view s) {
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    struct tm tm {};
    tm.tm_mday = num(5, 2);
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (s.substr(8, 3) == kMonths[i]) mon = i;
    tm.tm_mon = mon;
    tm.tm_year = num(12, 4) - 1900;
    tm.tm_hour = num(17, 2);
    tm.tm_min = num(20, 2);
    tm.tm_sec = num(23, 2);
    if (tm.tm_mday < 1 || mon < 0 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 ||
        s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':')
        return std::nullopt;
    return timegm(&tm);
}

// Reads a whole regular file from an open descriptor.
Result<std::string> read_fd(int fd, std::size_t size_hint) {
    std::string out;
    if (size_hint > kMaxFileSize) return fail("file too large");
    out.reserve(size_hint);
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (r == 0) break;
        out.append(buf, static_cast<std::size_t>(r));
        if (out.size() > kMaxFileSize) return fail("file too large");
    }
    return out;
}

Response read_failure(const Error& e) {
    log::error("Failed to read file", {{"error", e}});
    return empty_response(500);
}

}  // namespace

std::shared_ptr<StaticFiles> StaticFiles::open(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<StaticFiles>(new StaticFiles(fd));
}

StaticFiles::~StaticFiles() {
    if (dirfd_ >= 0) ::close(dirfd_);
}

std::optional<std::string> StaticFiles::relative_path(std::string_view path, bool& dir_request) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    dir_request = path.back() == '/';
    std::string out, seg;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string_view raw =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!raw.empty()) {
            if (!percent_decode(raw, seg)) return std::nullopt;
            if (seg == "..") return std::nullopt;
            if (seg.find('/') != std::string::npos || seg.find('\0') != std::string::npos) return std::nullopt;
            if (seg != ".") {
                if (!out.empty()) out.push_back('/');
                out += seg;
            }
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string_view StaticFiles::content_type_for(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
    };
    auto dot = name.rfind('.');
    auto slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : kTypes)
        if (e == ext) return t;
    return "application/octet-stream";
}

Response StaticFiles::serve_blocking(std::string_view method, std::string_view path, std::string_view query,
                                     std::optional<std::string_view> if_modified_since) const {
    if (method != "GET" && method != "HEAD") {
        Response r = empty_response(405);
        r.set(http::field::allow, "GET,HEAD");
        return r;
    }
    // The fallback page: index.html with status 404.
    auto fallback = [&]() -> Response {
        Fd fd(open_beneath(dirfd_, "index.html", O_RDONLY | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return empty_response(404);
        auto body = read_fd(fd.fd, static_cast<std::size_t>(st.st_size));
        if (!body) return read_failure(body.error());
        Response r = empty_response(404);
        r.set(http::field::content_type, content_type_for("index.html"));
        r.body() = std::move(*body);
        return r;
    };

    bool dir_request = false;
    auto rel = relative_path(path, dir_request);
    if (!rel) return fallback();
    Fd fd(open_beneath(dirfd_, rel->empty() ? std::string(".") : *rel, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (fd.fd < 0) {
        if (missing_errno(errno)) return fallback();
        return read_failure(Error::os(errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return read_failure(Error::os(errno));
    std::string name = rel->empty() ? std::string() : *rel;
    if (S_ISDIR(st.st_mode)) {
        if (!dir_request) {
            Response r = empty_response(307);
            std::string loc(path);
            loc.push_back('/');
            if (!query.empty()) {
                loc.push_back('?');
                loc.append(query);
            }
            r.set(http::field::location, loc);
            return r;
        }
        int idx = open_beneath(fd.fd, "index.html", O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (idx < 0) {
            if (missing_errno(errno)) return fallback();
            return read_failure(Error::os(errno));
        }
        ::close(fd.fd);
        fd.fd = idx;
        if (::fstat(fd.fd, &st) != 0) return read_failure(Error::os(errno));
        name = "index.html";
    }
    if (!S_ISREG(st.st_mode)) return fallback();

    std::string last_modified = http_date(st.st_mtime);
    if (if_modified_since) {
        if (auto since = parse_http_date(*if_modified_since); since && st.st_mtime <= *since) {
            Response r = empty_response(304);
            r.set(http::field::last_modified, last_modified);
            return r;
        }
    }
    auto body = read_fd(fd.fd, static_cast<std::size_t>(st.st_size));
    if (!body) return read_failure(body.error());
    Response r = empty_response(200);
    r.set(http::field::content_type, content_type_for(name));
    r.set(http::field::last_modified, last_modified);
    r.body() = std::move(*body);
    return r;
}

boost::asio::awaitable<Response> StaticFiles::serve(Request& req) const {
    std::string method(req.method_string()), path(req.path()), query(req.query());
    std::optional<std::string> ims;
    if (auto v = req.field(http::field::if_modified_since)) ims = std::string(*v);
    auto work = [this, method, path, query, ims] {
        return serve_blocking(method, path, query, ims ? std::optional<std::string_view>(*ims) : std::nullopt);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api
