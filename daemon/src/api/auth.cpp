#include "api/auth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/whole_file.hpp"

namespace hv::api {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFullName = "api-token";
constexpr std::string_view kReadonlyName = "api-token-readonly";

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports a failure of close itself.
    int close_now() {
        int r = ::close(fd);
        fd = -1;
        return r;
    }
};

Result<> write_token_text(int fd, std::string_view text, const fs::path& file) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno, "write " + file.string()));
        }
        if (w == 0) return fail(Error("failed to write whole buffer").context("write " + file.string()));
        off += static_cast<size_t>(w);
    }
    return {};
}

Result<> make_parent(const fs::path& file) {
    fs::path parent = file.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value(), "create directory " + parent.string()));
    return {};
}

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 when the text is not valid UTF-8.
long decode_utf8(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len = 0;
    long cp = 0;
    long min = 0;
    if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
    else return -1;
    if (i + static_cast<size_t>(len) > s.size()) return -1;
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += static_cast<size_t>(len);
    return cp;
}

bool is_unicode_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Trims Unicode whitespace at both ends; none when the text is not valid UTF-8.
std::optional<std::string_view> trim_utf8(std::string_view s) {
    struct Cp {
        size_t begin, end;
        long cp;
    };
    std::vector<Cp> cps;
    size_t i = 0;
    while (i < s.size()) {
        size_t b = i;
        long cp = decode_utf8(s, i);
        if (cp < 0) return std::nullopt;
        cps.push_back({b, i, cp});
    }
    size_t first = 0, last = cps.size();
    while (first < last && is_unicode_space(cps[first].cp)) ++first;
    while (last > first && is_unicode_space(cps[last - 1].cp)) --last;
    if (first == last) return std::string_view{};
    return s.substr(cps[first].begin, cps[last - 1].end - cps[first].begin);
}

// Reads up to `cap` bytes of a regular file, never through a link.
std::optional<std::string> read_small_file(const fs::path& file, size_t cap, bool own_only) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (own_only && st.st_uid != ::geteuid()) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < cap) {
        ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

// ---- slots ----

std::optional<std::string> DigestSlot::get() const {
    std::shared_lock lk(mu);
    return digest;
}

bool DigestSlot::has() const {
    std::shared_lock lk(mu);
    return digest.has_value();
}

bool DigestSlot::matches(std::string_view d) const {
    std::shared_lock lk(mu);
    return digest && digest->size() == d.size() && digest::equal_ct(*digest, d);
}

void DigestSlot::set(std::string d) {
    std::unique_lock lk(mu);
    digest = std::move(d);
}

void DigestSlot::set_none() {
    std::unique_lock lk(mu);
    digest.reset();
}

// ---- paths ----

fs::path token_store_path() {
    if (paths::running_as_root()) return paths::sys("/var/lib/halvorin/auth.token");
    return paths::temp_dir() / "halvorin-auth.token";
}

fs::path readonly_token_store_path() {
    if (paths::running_as_root()) return paths::sys("/var/lib/halvorin/auth-readonly.token");
    return paths::temp_dir() / "halvorin-auth-readonly.token";
}

std::vector<fs::path> raw_token_paths_for(std::string_view name, bool root, const char* home, const fs::path& temp) {
    std::vector<fs::path> out;
    std::string n(name);
    if (root) {
        out.push_back(paths::sys("/var/lib/halvorin/" + n));
        out.push_back(paths::sys("/root/.config/halvorin/" + n));
        return out;
    }
    if (home) {
        std::string_view h(home);
        size_t i = 0;
        bool valid = true;
        while (i < h.size() && valid) valid = decode_utf8(h, i) >= 0;
        if (valid) out.push_back(fs::path(std::string(h)) / ".config/halvorin" / n);
    }
    out.push_back(temp / ("halvorin-" + n));
    return out;
}

std::vector<fs::path> raw_token_client_paths_named(std::string_view name) {
    return raw_token_paths_for(name, paths::running_as_root(), std::getenv("HOME"), paths::temp_dir());
}

// ---- tokens ----

bool is_digest_text(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::string> generate_raw_token() {
    unsigned char bytes[32];
    size_t got = 0;
    Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.fd >= 0) {
        while (got < sizeof bytes) {
            ssize_t r = ::read(fd.fd, bytes + got, sizeof bytes - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    // Without a readable /dev/urandom (a sandbox without /dev), ask the same kernel source directly.
    while (got < sizeof bytes) {
        ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail(Error::os(errno ? errno : EIO, "read /dev/urandom"));
        got += static_cast<size_t>(r);
    }
    return digest::hex(bytes, sizeof bytes);
}

Result<> persist_hash(const fs::path& file, std::string_view text, const std::function<Result<>()>& before_rename) {
    if (auto r = make_parent(file); !r) return r;
    mode_t mode = 0600;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(Error::os(ELOOP, "open " + file.string()));
        if (!S_ISREG(st.st_mode)) return fail(file.string() + " is not a regular file");
        // Ours keeps its mode; another user's file is replaced by one of our own.
        if (st.st_uid == ::geteuid()) mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(Error::os(errno, "stat " + file.string()));
    }
    fs::path parent = file.parent_path();
    fs::path tmp = parent / ("." + file.filename().string() + ".tmp-" + digest::random_hex(6));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return fail(Error::os(errno, "open " + tmp.string()));
    auto cleanup = [&](Error e) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (mode != 0600 && ::fchmod(fd.fd, mode) != 0) return cleanup(Error::os(errno, "chmod " + tmp.string()));
    if (auto r = write_token_text(fd.fd, text, tmp); !r) return cleanup(r.error());
    if (::fsync(fd.fd) != 0) return cleanup(Error::os(errno, "sync " + tmp.string()));
    if (fd.close_now() != 0) return cleanup(Error::os(errno, "close " + tmp.string()));
    if (before_rename) {
        if (auto r = before_rename(); !r) return cleanup(std::move(r.error()));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return cleanup(Error::os(errno, "rename to " + file.string()));
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0 && ::fsync(dir.fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail(Error::os(errno, "sync " + parent.string()));
    return {};
}

Result<> write_raw_token(const fs::path& file, std::string_view token) {
    if (auto r = make_parent(file); !r) return r;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(Error::os(ELOOP, "open " + file.string()));
        if (!S_ISREG(st.st_mode)) return fail(file.string() + " is not a regular file");
        if (st.st_uid != ::geteuid()) return fail(file.string() + " belongs to another user");
    } else if (errno != ENOENT) {
        return fail(Error::os(errno, "stat " + file.string()));
    }
    // Whole or not at all: a kill mid-write leaves the old file (or none), never an empty one.
    return write_whole_file(file, token, 0600);
}

// Whether a client finds a raw token of `name` in one of its files (a regular, non-empty file).
static bool raw_token_present(std::string_view name) {
    for (const auto& p : raw_token_client_paths_named(name)) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
    }
    return false;
}

// ---- the store ----

std::optional<std::string> AuthState::rehydrate(const fs::path& digest_file) {
    // In the shared temporary directory (non-root) only our own files are trusted.
    auto text = read_small_file(digest_file, 1 << 20, !paths::running_as_root());
    if (!text) return std::nullopt;
    auto trimmed = trim_utf8(*text);
    if (!trimmed) return std::nullopt;
    if (trimmed->empty()) return std::nullopt;
    if (is_digest_text(*trimmed)) return std::string(*trimmed);
    log::warn("Auth token store contains malformed data — ignoring", {{"len", trimmed->size()}});
    return std::nullopt;
}

AuthState AuthState::load() {
    AuthState a;
    a.full_ = std::make_shared<DigestSlot>();
    a.readonly_ = std::make_shared<DigestSlot>();
    a.full_->digest = rehydrate(token_store_path());
    if (a.full_->digest) log::info("API bearer token rehydrated from disk");
    a.readonly_->digest = rehydrate(readonly_token_store_path());
    return a;
}

bool AuthState::ensure_one(DigestSlot& slot, const fs::path& digest_file, std::string_view name) {
    if (slot.has()) return false;
    auto raw = generate_raw_token();
    if (!raw) {
        log::error("Failed to generate API token", {{"err", raw.error()}, {"name", name}});
        return false;
    }
    std::string d = digest::blake3_hex(*raw);
    {
        std::unique_lock lk(slot.mu);
        if (slot.digest) return false;
        slot.digest = d;
    }
    // The raw files first: a digest on disk always has its token where the clients look (a start
    // that finds the full token's files missing issues a new one).
    for (const auto& p : raw_token_client_paths_named(name)) {
        if (auto r = write_raw_token(p, *raw); !r)
            log::warn("could not write raw token for clients (non-fatal)", {{"err", r.error()}, {"path", p}});
    }
    if (auto r = persist_hash(digest_file, d); !r)
        log::warn("Failed to persist auth token hash", {{"err", r.error()}, {"path", digest_file}});
    return true;
}

void AuthState::ensure_self_token() {
    if (!valid()) return;
    // A full token that no client can find (its files gone, or never written) locks the operator
    // out of every change: a new one is issued.
    bool missing = false;
    if (full_->has() && !raw_token_present(kFullName)) {
        full_->set_none();
        missing = true;
    }
    if (ensure_one(*full_, token_store_path(), kFullName)) {
        if (missing)
            log::warn(kFullTokenMissing);
        else
            log::info("API bearer token (full) generated by daemon at startup (register race closed)");
    }
    if (ensure_one(*readonly_, readonly_token_store_path(), kReadonlyName))
        log::info("API readonly token generated (advisory engine scope)");
}

bool AuthState::is_active() const { return full_ && full_->has(); }

std::optional<TokenScope> AuthState::validate_scope(std::string_view token) const {
    if (!valid()) return std::nullopt;
    std::string d = digest::blake3_hex(token);
    if (full_->matches(d)) return TokenScope::Full;
    if (readonly_->matches(d)) return TokenScope::ReadOnly;
    return std::nullopt;
}

TokenChange AuthState::register_token(std::string_view token, const std::function<Result<>()>& before_commit) {
    if (!valid()) return TokenChange::PersistFailed;
    std::lock_guard writer(full_->writer);
    if (full_->has()) return TokenChange::Conflict;
    std::string d = digest::blake3_hex(token);
    if (auto r = persist_hash(token_store_path(), d, before_commit); !r) {
        log::warn("Failed to persist auth token to disk — will need re-registration on restart", {{"err", r.error()}});
        return TokenChange::PersistFailed;
    }
    full_->set(std::move(d));
    log::info("API bearer token registered");
    return TokenChange::Done;
}

TokenChange AuthState::rotate_token(std::string_view token, const std::function<Result<>()>& before_commit) {
    if (!valid()) return TokenChange::PersistFailed;
    std::string d = digest::blake3_hex(token);
    std::lock_guard writer(full_->writer);
    if (full_->matches(d)) return TokenChange::Unchanged;
    if (auto r = persist_hash(token_store_path(), d, before_commit); !r) {
        log::warn("Failed to persist rotated token to disk", {{"err", r.error()}});
        return TokenChange::PersistFailed;
    }
    full_->set(std::move(d));
    log::info("API bearer token rotated");
    return TokenChange::Done;
}

// ---- the check ----

bool is_public_path(std::string_view path) {
    return path == "/api/v1/health" || path == "/api/v1/health/components" || path == "/api/v1/auth/register";
}

TokenScope required_scope(std::string_view method, std::string_view path) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return TokenScope::ReadOnly;
    if (path == "/api/v1/dlp/redact" || path == "/api/v1/skill-scan/auto") return TokenScope::ReadOnly;
    return TokenScope::Full;
}

namespace {

// The bytes the token check takes in an Authorization value: tab and visible ASCII with space.
bool is_header_value_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
}

}  // namespace

bool is_presentable_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token)
        if (!is_header_value_byte(c)) return false;
    // The HTTP parser drops blanks at the end of a header value before the check sees it.
    return token.back() != ' ' && token.back() != '\t';
}

AuthDecision check_request(const AuthState& auth, std::string_view method, std::string_view path,
                           const std::string_view* authorization) {
    if (is_public_path(path)) return {};
    if (!path.starts_with("/api/")) return {};
    if (!auth.valid()) {
        log::error("Auth middleware: AuthState missing from request extensions");
        return {500, kAuthMisconfigured};
    }
    if (!auth.full().has()) return {401, kNotActivated};
    if (!authorization) return {401, kMissingBearer};
    for (char c : *authorization)
        if (!is_header_value_byte(c)) return {401, kMissingBearer};
    if (!authorization->starts_with("Bearer ")) return {401, kMissingBearer};
    auto scope = auth.validate_scope(authorization->substr(7));
    if (!scope) return {401, kInvalidBearer};
    if (*scope == TokenScope::ReadOnly && required_scope(method, path) == TokenScope::Full) {
        log::warn("readonly token denied a mutating request (H4 scope)", {{"method", method}, {"path", path}});
        return {403, kReadOnlyDenied};
    }
    return {0, {}, *scope};
}

}  // namespace hv::api
