#include "api/routes/namespace_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/routes/procfs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kGrantFailed = "Failed to grant namespace access";
constexpr std::string_view kRevokeFailed = "Failed to revoke namespace access";

// A directory only the daemon's user can change: not a link, its own, not writable by others.
Result<void> check_marker_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::os(errno, "stat " + dir.string()));
    if (S_ISLNK(st.st_mode)) return fail(dir.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
    if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(dir.string() + " is writable by other users");
    return {};
}

// Skips the target when it cannot be changed safely; answers the reason logged.
std::optional<std::string_view> skip_reason(const NamespaceTarget& t) {
    if (t.pid < 100) return "system PID";
    auto now = procfs::start_time(t.pid);
    if (!now) return "process has ended";
    if (t.start_time && *now != *t.start_time) return "PID no longer names the session's process";
    auto ns = procfs::mount_namespace(t.pid);
    auto own = procfs::own_mount_namespace();
    if (!ns || !own) return "mount namespace unreadable";
    if (*ns == *own) return "process shares the daemon's mount namespace";
    return std::nullopt;
}

NsResult run_checked(const NamespaceTarget& t, const std::vector<std::string>& argv, std::string_view what,
                     std::string_view ok_message, std::string_view fail_message, const CommandRunner& run) {
    if (auto problem = jit_path_problem(t.path)) {
        log::warn(fail_message, {{"pid", t.pid}, {"path", t.path}, {"err", *problem}});
        return {NsOutcome::Failed, *problem};
    }
    if (auto why = skip_reason(t)) {
        log::warn("Namespace access change skipped", {{"pid", t.pid}, {"path", t.path}, {"reason", *why}});
        return {NsOutcome::Skipped, {}};
    }
    auto status = run(argv);
    std::string err;
    if (!status) err = "nsenter failed: " + status.error().to_string();
    else if (!status->success()) err = "nsenter " + std::string(what) + " failed with status " + status->to_string();
    if (!err.empty()) {
        log::warn(fail_message, {{"pid", t.pid}, {"path", t.path}, {"err", err}});
        return {NsOutcome::Failed, std::move(err)};
    }
    log::info(ok_message, {{"pid", t.pid}, {"path", t.path}});
    return {NsOutcome::Done, {}};
}

}  // namespace

std::filesystem::path deny_marker_path() {
    if (paths::running_as_root()) return paths::sys(kDenyMarker);
    return paths::temp_dir() / "halvorin" / ".deny-marker";
}

Result<std::filesystem::path> ensure_deny_marker() {
    const auto marker = deny_marker_path();
    if (!paths::running_as_root()) {
        auto d = paths::ensure_private_dir(marker.parent_path());
        if (!d) return fail(std::move(d.error()));
    }
    return ensure_deny_marker_at(marker);
}

Result<std::filesystem::path> ensure_deny_marker_at(const std::filesystem::path& marker) {
    const auto dir = marker.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(Error(ec.message()).context("create " + dir.string()));
        ::chmod(dir.c_str(), 0755);
    }
    if (auto ok = check_marker_dir(dir); !ok) return fail(std::move(ok.error()));

    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd >= 0) {
        const int rc = ::fchmod(fd, 0444);
        const int saved = errno;
        ::close(fd);
        if (rc != 0) return fail(Error::os(saved, "chmod " + marker.string()));
        return marker;
    }
    if (errno != EEXIST) return fail(Error::os(errno, "create " + marker.string()));

    // It exists: it must be our own regular file; fix its mode and content.
    fd = ::open(marker.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return fail(marker.string() + " is a symbolic link");
        return fail(Error::os(errno, "open " + marker.string()));
    }
    struct stat st {};
    Result<std::filesystem::path> out = marker;
    if (::fstat(fd, &st) != 0) out = fail(Error::os(errno, "stat " + marker.string()));
    else if (!S_ISREG(st.st_mode)) out = fail(marker.string() + " is not a regular file");
    else if (st.st_uid != ::geteuid()) out = fail(marker.string() + " belongs to another user");
    else {
        if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) out = fail(Error::os(errno, "truncate " + marker.string()));
        else if ((st.st_mode & 07777) != 0444 && ::fchmod(fd, 0444) != 0)
            out = fail(Error::os(errno, "chmod " + marker.string()));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> jit_path_problem(std::string_view path) {
    if (path.empty()) return "the path is empty";
    if (path.front() == '-') return "the path starts with \"-\"";
    if (path.front() != '/') return "the path is not absolute";
    if (path.find('\0') != std::string_view::npos) return "the path holds a NUL byte";
    if (path.size() == 1) return std::nullopt;
    std::string_view rest = path.substr(1);
    while (true) {
        const size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return "the path is not normalised";
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return std::nullopt;
}

std::vector<std::string> grant_command(uint32_t pid, std::string_view path) {
    return {"nsenter", "--mount", "--target=" + std::to_string(pid), "--", "umount", "--", std::string(path)};
}

std::vector<std::string> revoke_command(uint32_t pid, std::string_view path, std::string_view marker) {
    return {"nsenter", "--mount", "--target=" + std::to_string(pid), "--", "mount", "--bind", "--",
            std::string(marker), std::string(path)};
}

NsResult grant_namespace_access(const NamespaceTarget& target, const CommandRunner& run) {
    return run_checked(target, grant_command(target.pid, target.path), "umount",
                       "Namespace access granted: unmounted bind-mount", kGrantFailed, run);
}

NsResult revoke_namespace_access(const NamespaceTarget& target, const CommandRunner& run) {
    auto marker = ensure_deny_marker();
    if (!marker) {
        std::string err = "deny marker unavailable: " + marker.error().to_string();
        log::warn(kRevokeFailed, {{"pid", target.pid}, {"path", target.path}, {"err", err}});
        return {NsOutcome::Failed, std::move(err)};
    }
    return run_checked(target, revoke_command(target.pid, target.path, marker->string()), "mount --bind",
                       "Namespace access revoked: re-applied bind-mount", kRevokeFailed, run);
}

}  // namespace hv::api::routes
