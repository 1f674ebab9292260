#include "sandbox.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kDenyMarker = "/tmp/.halvorin-denied";
constexpr std::string_view kSandboxConfig = "/etc/halvorin/sandbox.toml";
constexpr std::string_view kScriptPrefix = "/tmp/.halvorin-sandbox-";
constexpr std::string_view kUsage = "Usage: hv sandbox -- <binary> [args...]";
// A configuration larger than this is not read (the default list applies).
constexpr size_t kMaxConfigBytes = 16u << 20;

const std::vector<std::string> kDefaultDenyList = {
    "id_rsa",      "id_ed25519", "id_ecdsa",         "id_dsa",      ".env",
    "credentials", "passwd",     "shadow",           ".aws/credentials", ".aws/config",
    ".ssh/id_rsa", ".ssh/id_ed25519", "*.pem",       "*.key",       "*.p12"};

bool shell_plain(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./=@:,").find(static_cast<char>(c)) != std::string_view::npos;
    }
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The whole file when it is a regular file of at most kMaxConfigBytes, else nothing.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) return std::nullopt;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

struct Candidate {
    std::string path;
    bool directory = false;
};

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string glob_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The existing paths that one candidate stands for: the path itself, or the matches of a
// wildcard entry inside its directory.
void add_existing(const std::string& prefix, const std::string& entry, std::vector<Candidate>& out,
                  std::set<std::string>& seen) {
    auto add = [&](const std::string& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return;
        if (seen.insert(p).second) out.push_back({p, S_ISDIR(st.st_mode)});
    };
    if (!has_glob(entry)) {
        add(prefix + entry);
        return;
    }
    const std::string pattern = glob_escaped(prefix) + entry;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) add(g.gl_pathv[i]);
    }
    ::globfree(&g);
}

std::vector<Candidate> deny_candidates(const std::vector<std::string>& list, const std::string& home) {
    std::vector<Candidate> out;
    std::set<std::string> seen;
    for (const auto& entry : list) {
        if (entry.empty()) continue;  // names no file; "/etc/" would hide all of /etc
        if (entry.front() == '/') {
            add_existing("", entry, out, seen);
            continue;
        }
        add_existing("/etc/", entry, out, seen);
        add_existing("/root/", entry, out, seen);
        if (!home.empty()) add_existing(home + "/", entry, out, seen);
    }
    return out;
}

// An empty, read-only file in a new private directory, so that no other user decides what the
// hidden paths show. The directory is also where the sandbox mounts a tmpfs of its own.
struct Marker {
    std::string path;
    std::string private_dir;
};

Result<Marker> private_marker() {
    std::string dir = deny_marker_path().string() + "-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        return fail(Error::os(errno).context("Cannot create deny marker at " + std::string(kDenyMarker)));
    const std::string file = dir + "/marker";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!fd) {
        const int e = errno;
        ::rmdir(dir.c_str());
        return fail(Error::os(e).context("Cannot create deny marker at " + std::string(kDenyMarker)));
    }
    return Marker{file, dir};
}

// The capabilities a root agent loses, from its inheritable and bounding sets (for root these
// two make up what an exec grants): those that reach around the bind mounts (opening files by
// handle, raw disks, new device nodes, other processes' memory, unmounting) or into the kernel.
constexpr std::string_view kDroppedCaps =
    "-sys_admin,-dac_read_search,-sys_rawio,-sys_module,-sys_ptrace,-mknod,-bpf,-perfmon,-sys_boot,-syslog";

// The mount line that hides one path, or stops the start when it cannot.
std::string hide_line(const Candidate& c, const std::string& binary) {
    const std::string target = shell_escape(c.path);
    const std::string refuse = shell_escape("[halvorin] cannot hide " + c.path + " \u2014 not starting " + binary);
    std::string line;
    if (c.directory)
        line = "mount -t tmpfs -o ro,nosuid,nodev,noexec,size=4k halvorin-denied " + target + " 2>/dev/null";
    else
        line = "mount --bind -o ro \"$hv_marker\" " + target + " 2>/dev/null";
    return line + " || { printf '%s\\n' " + refuse + " >&2; exit 1; }\n";
}

// A word of the final command line: like shell_escape, but an empty word stays a word ('').
std::string argument_word(const std::string& word) { return word.empty() ? "''" : shell_escape(word); }

}  // namespace

std::filesystem::path sandbox_config_path() { return paths::sys(kSandboxConfig); }
std::filesystem::path deny_marker_path() { return paths::sys(kDenyMarker); }

const std::vector<std::string>& default_deny_list() { return kDefaultDenyList; }

std::string sandbox_config_text(std::string_view generated_by) {
    std::string text = "# Halvorin sandbox config\n# Generated by: " + std::string(generated_by) +
                       "\n\n[sandbox]\ndeny_read = [\n";
    for (size_t i = 0; i < kDefaultDenyList.size(); ++i) {
        text += "  \"" + kDefaultDenyList[i] + "\"";
        if (i + 1 < kDefaultDenyList.size()) text += ',';
        text += '\n';
    }
    text += "]\n";
    return text;
}

std::vector<std::string> parse_deny_list(std::string_view text) {
    std::vector<std::string> entries;
    bool started = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim_white_space(line);
        if (!started) {
            started = line.starts_with("deny_read") && line.find('[') != std::string_view::npos;
        } else if (line == "]") {
            break;
        } else if (auto q1 = line.find('"'); q1 != std::string_view::npos) {
            if (auto q2 = line.find('"', q1 + 1); q2 != std::string_view::npos)
                entries.emplace_back(line.substr(q1 + 1, q2 - q1 - 1));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return entries;
}

std::vector<std::string> read_deny_list() {
    auto text = read_small_regular_file(sandbox_config_path());
    if (!text || !utf8::is_valid(*text)) return kDefaultDenyList;
    auto list = parse_deny_list(*text);
    return list.empty() ? kDefaultDenyList : list;
}

Result<void> ensure_deny_marker() {
    const std::string path = deny_marker_path().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (fd || errno == EEXIST) return {};
    return fail(Error::os(errno).context("Cannot create deny marker at " + std::string(kDenyMarker)));
}

std::string shell_escape(std::string_view word) {
    bool plain = true;
    for (int32_t i = 0, n = static_cast<int32_t>(word.size()); i < n && plain;) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), i, n, c);
        plain = c >= 0 && shell_plain(static_cast<char32_t>(c));
    }
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

Result<void> cmd_sandbox(const std::vector<std::string>& cmd) {
    if (cmd.empty()) return fail(std::string(kUsage));
    const std::vector<std::string> list = read_deny_list();
    const std::string& binary = cmd[0];
    std::fprintf(stderr, "[halvorin] sandbox active \u2014 %s\n", binary.c_str());
    if (!list.empty()) std::fprintf(stderr, "[halvorin] deny_read: %zu path(s)\n", list.size());
    std::fflush(stderr);

    (void)ensure_deny_marker();
    auto marker = private_marker();
    if (!marker) return fail(marker.error());

    const char* home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr && utf8::is_valid(home_env) ? home_env : "";

    const std::string script =
        paths::sys(std::string(kScriptPrefix) + std::to_string(::getpid()) + ".sh").string();
    // The shell reads the script through its own descriptor, so the script removes itself first
    // and nothing stays behind. Each deny path is covered read-only; one that cannot be covered
    // stops the start. The marker comes from a tmpfs that the sandbox mounts itself: a bind from
    // the host's /tmp inherits its flags (nosuid, nodev on hardened hosts), which a user
    // namespace may not change, so the read-only remount of such a bind is refused. Without that
    // tmpfs the file made above serves. The command then runs as a child of a shell that stays
    // PID 1 of the namespace (a PID 1 ignores Ctrl-C and SIGTERM, and must reap orphans), and
    // both run without the capabilities that would lift or get around the mounts.
    std::string text = "#!/bin/sh\nrm -f -- " + shell_escape(script) + "\n";
    text += "hv_marker_dir=" + shell_escape(marker->private_dir) +
            "\ntrap 'umount \"$hv_marker_dir\" 2>/dev/null || true; rm -rf -- \"$hv_marker_dir\"' EXIT\n";
    text += "set -e\nhv_marker=\"$hv_marker_dir/marker\"\n";
    text += "mount -t tmpfs -o size=4k,mode=0700 halvorin-denied \"$hv_marker_dir\" 2>/dev/null && : > \"$hv_marker\" || true\n";
    for (const auto& c : deny_candidates(list, home)) text += hide_line(c, binary);
    text += "umount \"$hv_marker_dir\" 2>/dev/null || true\nrm -rf -- \"$hv_marker_dir\"\n";
    std::string arguments;
    for (size_t i = 1; i < cmd.size(); ++i) {
        if (i > 1) arguments += ' ';
        arguments += argument_word(cmd[i]);
    }
    text += "exec setpriv --inh-caps " + std::string(kDroppedCaps) + " --bounding-set " + std::string(kDroppedCaps) +
            " -- sh -c '\"$@\"; exit $?' sh " + argument_word(binary) + " " + arguments + "\n";

    auto drop_marker = [&] {
        ::unlink(marker->path.c_str());
        ::rmdir(marker->private_dir.c_str());
    };
    ::unlink(script.c_str());
    UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd || ::fchmod(fd.get(), 0700) != 0 || !write_all(fd.get(), text)) {
        const int e = errno;
        if (fd) ::unlink(script.c_str());
        drop_marker();
        return fail(Error::os(e).context("Cannot write sandbox script to " + script));
    }
    fd.reset();

    std::vector<std::string> args = {"unshare", "--mount", "--pid", "--fork"};
    if (::geteuid() != 0) args.emplace_back("--map-root-user");
    for (const char* a : {"--kill-child", "--mount-proc", "sh"}) args.emplace_back(a);
    args.push_back(script);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("unshare", argv.data());
    const int e = errno;
    ::unlink(script.c_str());
    drop_marker();
    return fail("unshare exec failed: " + Error::os(e).message());
}

}  // namespace hv::cli
