#include "setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "sandbox.hpp"

extern char** environ;

namespace hv::cli {
namespace {

constexpr std::string_view kShimMarker = "Halvorin Security capture";
constexpr std::string_view kRealSuffix = ".real";
constexpr std::string_view kRootCa = "/var/lib/halvorin/spiffe-ca/spiffe-ca.pem";
constexpr std::string_view kConfigDir = "/etc/halvorin";
// The shims and messages name the fixed paths as they are; only file access goes through
// paths::sys (a test root).
constexpr std::string_view kSandboxConfigText = "/etc/halvorin/sandbox.toml";
constexpr std::string_view kDenyMarkerText = "/tmp/.halvorin-denied";
constexpr std::string_view kShimDir = "/usr/local/bin/";
constexpr std::string_view kFallbackSelf = "/usr/bin/hv";
constexpr std::string_view kAgentFragments[] = {"claude", "cursor", "copilot",  "codex", "chatgpt",  "gemini", "devin",
                                               "aider",  "windsurf", "cody", "tabnine", "continue", "cline", "openclaw"};
// Bounds on the login shell that prints SUDO_USER's PATH.
constexpr auto kLoginPathLimit = std::chrono::seconds(10);
constexpr size_t kLoginPathMaxBytes = 1u << 20;

std::string colored(std::string_view colour, std::string_view text) {
    return std::string(colour) + std::string(text) + std::string(kReset);
}

// Runs runuser for the user's login PATH; what it printed (invalid bytes replaced), or nothing
// when it could not be started. Its standard input is empty and its errors are dropped.
std::optional<std::string> login_path(const std::string& user) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"runuser", "-l", user, "-c", "printf %s \"$PATH\""};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "runuser", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    write_end.reset();
    if (rc != 0) return std::nullopt;

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kLoginPathLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, std::min(static_cast<size_t>(got), kLoginPathMaxBytes - out.size()));
        if (out.size() >= kLoginPathMaxBytes) break;
    }
    read_end.reset();
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return utf8::sanitize(out);
}

bool unsafe_for_shim(std::string_view path) {
    if (!utf8::is_valid(path)) return true;
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '$' || c == '`' || c == '\\') return true;
        // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return true;
    }
    return false;
}

bool has_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !has_control(name);
}

bool names_agent(const std::string& name) {
    const std::string lower = utf8::to_lower(name);
    return std::any_of(std::begin(kAgentFragments), std::end(kAgentFragments),
                       [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Within a directory that belongs to a user other than root, a root run creates and moves files
// with that user's file-system identity, so it cannot be steered through the user's links into
// places the user may not change, and the files it makes are the user's.
class FsIdentity {
public:
    explicit FsIdentity(const std::string& dir) {
        if (::geteuid() != 0) return;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return;
        const struct passwd* pw = ::getpwuid(st.st_uid);
        const gid_t gid = pw != nullptr ? pw->pw_gid : st.st_gid;
        const int n = ::getgroups(0, nullptr);
        if (n > 0) {
            groups_.resize(static_cast<size_t>(n));
            if (::getgroups(n, groups_.data()) != n) groups_.clear();
        }
        if (::setgroups(1, &gid) != 0) return;
        ::setfsgid(gid);
        ::setfsuid(st.st_uid);
        active_ = true;
    }
    ~FsIdentity() {
        if (!active_) return;
        ::setfsuid(0);
        ::setfsgid(::getegid());
        ::setgroups(groups_.size(), groups_.data());
    }
    FsIdentity(const FsIdentity&) = delete;
    FsIdentity& operator=(const FsIdentity&) = delete;

private:
    bool active_ = false;
    std::vector<gid_t> groups_;
};

struct WriteFailure {
    bool chmod = false;  // the permission change failed, not the write
    int err = 0;
};

// Writes `text` to a fresh temporary file beside `final_path` with permission bits `mode` (set on
// that file itself); its path.
std::expected<std::string, WriteFailure> write_temp_beside(const std::string& final_path, std::string_view text,
                                                           mode_t mode) {
    std::string tmp = parent_dir(final_path) + "/.hv-setup-XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(WriteFailure{false, errno});
    if (!write_all(fd.get(), text)) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(WriteFailure{false, e});
    }
    if (::fchmod(fd.get(), mode) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(WriteFailure{true, e});
    }
    return tmp;
}

// Writes a file in place of whatever stands at `path` (a link there is replaced, never followed).
std::expected<void, WriteFailure> replace_file(const std::string& path, std::string_view text, mode_t mode) {
    auto tmp = write_temp_beside(path, text, mode);
    if (!tmp) return std::unexpected(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->c_str());
        return std::unexpected(WriteFailure{false, e});
    }
    return {};
}

std::string capture_shim_text(const std::string& name, const std::string& real, const std::string& ca) {
    return "#!/bin/sh\n# Halvorin Security capture shim for " + name + "\n# Real binary: " + real +
           "\nHV_PROXY=\"http://hvpid-$$:zq@127.0.0.1:7710\"\n"
           "export HTTPS_PROXY=\"$HV_PROXY\" https_proxy=\"$HV_PROXY\" HTTP_PROXY=\"$HV_PROXY\" http_proxy=\"$HV_PROXY\"\n"
           "export NODE_EXTRA_CA_CERTS=" + ca + " SSL_CERT_FILE=" + ca + " REQUESTS_CA_BUNDLE=" + ca +
           " CURL_CA_BUNDLE=" + ca + "\nexec \"" + real + "\" \"$@\"\n";
}

std::string sandbox_shim_text(const std::string& name, const std::string& real, const std::string& self,
                              const std::string& ca) {
    return "#!/bin/sh\n# Halvorin Security capture+sandbox shim for " + name + "\n# Real binary: " + real +
           "\nexport HTTPS_PROXY=http://127.0.0.1:7710 https_proxy=http://127.0.0.1:7710 "
           "HTTP_PROXY=http://127.0.0.1:7710 http_proxy=http://127.0.0.1:7710\n"
           "export NODE_EXTRA_CA_CERTS=" + ca + " SSL_CERT_FILE=" + ca + " REQUESTS_CA_BUNDLE=" + ca +
           " CURL_CA_BUNDLE=" + ca + "\nexec " + shell_escape(self) + " sandbox -- " + shell_escape(real) +
           " \"$@\"\n";
}

// Writes the default sandbox configuration unless an edited one stands there: an existing file is
// replaced only when it is one of the texts that `hv setup` generates.
Result<void> write_sandbox_config(std::string_view generated_by) {
    const std::string path = sandbox_config_path().string();
    const std::string all = sandbox_config_text("hv setup --all"), single = sandbox_config_text("hv setup");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        std::string have;
        const size_t limit = std::max(all.size(), single.size()) + 1;
        char buf[4096];
        while (have.size() < limit) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {};  // not a file we can compare: keep it
            if (n == 0) break;
            have.append(buf, static_cast<size_t>(n));
        }
        if (have != all && have != single) return {};
    } else if (errno != ENOENT) {
        return {};  // a link, or unreadable: keep it
    }
    FsIdentity identity(parent_dir(path));
    auto written = replace_file(path, sandbox_config_text(generated_by), 0644);
    if (!written) return fail(Error::os(written.error().err).context("Cannot write " + std::string(kSandboxConfigText)));
    return {};
}

// Where the CA file is looked for (the shims name kRootCa).
std::string ca_file() { return paths::sys(kRootCa).string(); }

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when `c` may start an incomplete UTF-8 sequence that the next bytes complete.
bool incomplete_sequence(std::string_view tail) {
    if (tail.empty() || tail.size() >= 4) return false;
    const auto lead = static_cast<unsigned char>(tail[0]);
    const size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (need == 0 || tail.size() >= need) return false;
    for (size_t i = 1; i < tail.size(); ++i)
        if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

std::string agent_search_path() {
    const char* sudo_user = std::getenv("SUDO_USER");
    if (sudo_user != nullptr && utf8::is_valid(sudo_user)) {
        auto path = login_path(sudo_user);
        if (path && !path->empty()) return *path;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr || !utf8::is_valid(path)) return {};
    return path;
}

bool is_capture_shim(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    std::string carry, tail;
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the end (an unfinished sequence there is not text), or unreadable
        std::string chunk = std::move(carry);
        chunk.append(buf.data(), static_cast<size_t>(n));
        carry.clear();
        const size_t valid = utf8::valid_prefix(chunk);
        bool invalid = false;
        if (valid < chunk.size()) {
            if (incomplete_sequence(std::string_view(chunk).substr(valid)))
                carry = chunk.substr(valid);
            else
                invalid = true;
        }
        std::string hay = tail;
        hay.append(chunk, 0, valid);
        if (hay.find(kShimMarker) != std::string::npos) return true;
        if (invalid) return false;
        tail = hay.substr(hay.size() > kShimMarker.size() ? hay.size() - (kShimMarker.size() - 1) : 0);
    }
}

std::vector<DiscoveredAgent> discover_all_agents() {
    std::vector<DiscoveredAgent> found;
    std::set<std::string> names;
    const std::string search = agent_search_path();
    size_t start = 0;
    while (start <= search.size()) {
        const size_t colon = search.find(':', start);
        const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        start = colon == std::string::npos ? search.size() + 1 : colon + 1;
        if (dir.empty()) continue;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        const std::string prefix = dir.back() == '/' ? dir : dir + "/";
        while (const dirent* e = ::readdir(d)) {
            const std::string raw = e->d_name;
            if (raw == "." || raw == ".." || raw.ends_with(kRealSuffix)) continue;
            const std::string name = utf8::sanitize(raw);
            if (names.contains(name) || !names_agent(name)) continue;
            const std::string raw_path = prefix + raw;
            // Only executable files are agents: a directory or data file named like one is left alone.
            struct stat st {};
            if (::stat(raw_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
            DiscoveredAgent agent{name, prefix + name, is_capture_shim(raw_path), true};
            if (agent.shim && !exists(raw_path + std::string(kRealSuffix))) continue;
            agent.safe = !unsafe_for_shim(raw_path);
            names.insert(name);
            found.push_back(std::move(agent));
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

Result<std::string> install_capture_shim(const DiscoveredAgent& agent) {
    if (!agent.safe) return fail("unsafe characters in path");
    const std::string& path = agent.path;
    const std::string real = path + std::string(kRealSuffix);
    FsIdentity identity(parent_dir(path));
    // The shim is complete on disk before anything moves, so a failure leaves the agent in place.
    auto tmp = write_temp_beside(path, capture_shim_text(agent.name, real, std::string(kRootCa)), 0755);
    if (!tmp) {
        if (tmp.error().chmod) return fail(Error::os(tmp.error().err).context("chmod " + path));
        return fail(Error::os(tmp.error().err).context("write shim " + path + " (run as root?)"));
    }
    // An earlier shim is replaced in place; anything else at the path is the agent (perhaps
    // reinstalled beside an older ".real", which it then replaces).
    bool moved = false;
    if (!agent.shim || !exists(real)) {
        if (::rename(path.c_str(), real.c_str()) != 0) {
            const int e = errno;
            ::unlink(tmp->c_str());
            return fail(Error::os(e).context("preserve launcher " + path + " -> " + real));
        }
        moved = true;
    }
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->c_str());
        if (moved) ::rename(real.c_str(), path.c_str());
        return fail(Error::os(e).context("write shim " + path + " (run as root?)"));
    }
    return path;
}

Result<void> cmd_setup_all(Printer& out, Printer& err) {
    (void)ensure_deny_marker();
    std::error_code ec;
    std::filesystem::create_directories(paths::sys(kConfigDir), ec);
    (void)write_sandbox_config("hv setup --all");

    const auto agents = discover_all_agents();
    std::vector<std::pair<std::string, std::string>> installed;
    for (const auto& agent : agents) {
        auto shim = install_capture_shim(agent);
        if (!shim) {
            err.print("  " + colored(kYellow, "skip") + " " + shown(agent.name) + ": " + shim.error().message() + "\n");
            continue;
        }
        installed.emplace_back(agent.name, *shim);
    }
    if (installed.empty()) {
        if (!agents.empty())
            return fail("No AI agent could be shimmed (" + std::to_string(agents.size()) + " found, all skipped)");
        out.print("No AI agents found to shim. Install an agent (claude, gemini, \u2026) then re-run " +
                  colored(kCyan, "hv setup --all") + ".\n");
        return {};
    }
    std::string text = colored(kGreen, "OK") + " Capture shims installed for " + std::to_string(installed.size()) +
                       " agent(s):\n";
    for (const auto& [name, shim] : installed) text += "  " + colored(kCyan, pad(name, 10)) + " " + shim + "  ->  " + shim + "\n";
    text += "\nRun any of them normally (e.g. " + colored(kCyan, "claude") + ", " + colored(kCyan, "gemini") +
            ") \u2014 prompts + responses are now captured.\n"
            "The original binaries are preserved as <name>.real; re-run to pick up new agents.\n";
    if (!regular_file(ca_file()))
        text += "  " + colored(kYellow, "warning") + ": no Halvorin CA at " + std::string(kRootCa) +
                " \u2014 shimmed agents' HTTPS fails until the daemon runs its inspection proxy\n";
    out.print(text);
    return {};
}

Result<void> cmd_setup_linux(const std::optional<std::string>& binary, const std::optional<std::string>& name_opt,
                             Printer& out) {
    const char* home_env = std::getenv("HOME");
    const std::optional<std::string> home =
        home_env != nullptr && utf8::is_valid(home_env) ? std::optional<std::string>(home_env) : std::nullopt;

    // `real` as the shim names it, and `real_file` where it is looked at (they differ only for the
    // fixed candidate under a test root).
    std::string real, real_file;
    if (!binary) {
        std::vector<std::pair<std::string, std::string>> candidates;
        if (home) {
            candidates.emplace_back(*home + "/.local/bin/claude", *home + "/.local/bin/claude");
            candidates.emplace_back(*home + "/.local/share/claude/claude", *home + "/.local/share/claude/claude");
        }
        const std::string fixed = std::string(kShimDir) + "claude.real";
        candidates.emplace_back(fixed, paths::sys(fixed).string());
        for (const auto& [text, file] : candidates)
            if (exists(file)) {
                real = text;
                real_file = file;
                break;
            }
        if (real.empty()) return fail("Cannot auto-detect claude binary. Use --binary /path/to/real/claude");
    } else if (binary->size() >= 2 && binary->starts_with("~/")) {
        real = real_file = home.value_or("") + "/" + binary->substr(2);
    } else {
        real = real_file = *binary;
    }

    std::string name;
    if (name_opt) {
        name = *name_opt;
    } else {
        std::vector<std::string> parts;
        for (size_t s = 0; s <= real.size();) {
            const size_t slash = real.find('/', s);
            std::string part = real.substr(s, slash == std::string::npos ? std::string::npos : slash - s);
            if (!part.empty() && part != ".") parts.push_back(part);
            s = slash == std::string::npos ? real.size() + 1 : slash + 1;
        }
        name = parts.empty() || parts.back() == ".." ? "claude" : parts.back();
    }
    if (!is_plain_file_name(name)) return fail("Invalid shim name: " + name);
    if (!exists(real_file)) return fail("Binary not found: " + real);

    std::string self(kFallbackSelf);
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) self = utf8::sanitize(std::string_view(buf, static_cast<size_t>(n)));
    for (const auto* p : {&real, &self})
        if (has_control(*p)) return fail("Invalid binary path: " + *p);

    const std::string shim_text = std::string(kShimDir) + name;
    const std::string shim = paths::sys(shim_text).string();
    struct stat shim_st {}, real_st {};
    if (shim == real_file || (::stat(shim.c_str(), &shim_st) == 0 && ::stat(real_file.c_str(), &real_st) == 0 &&
                              shim_st.st_dev == real_st.st_dev && shim_st.st_ino == real_st.st_ino))
        return fail("Shim path " + shim_text + " is the real binary; choose another --name");
    const std::string text = sandbox_shim_text(name, real, self, std::string(kRootCa));

    if (auto marker = ensure_deny_marker(); !marker) return marker;
    const std::string config_dir = paths::sys(kConfigDir).string();
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    if (ec) return fail(Error::os(ec.value()).context("Cannot create " + std::string(kConfigDir) + " -- run as root"));
    if (auto config = write_sandbox_config("hv setup"); !config) return config;
    {
        FsIdentity identity(parent_dir(shim));
        auto written = replace_file(shim, text, 0755);
        if (!written) {
            if (written.error().chmod) return fail(Error::os(written.error().err).context("Cannot chmod " + shim_text));
            return fail(Error::os(written.error().err).context("Cannot write shim to " + shim_text + " -- run as root"));
        }
    }
    out.print(colored(kGreen, "OK") + " Halvorin sandbox shim installed:\n  Shim:        " + shim_text +
              "\n  Real binary: " + real + "\n  Config:      " + std::string(kSandboxConfigText) +
              "\n  Deny marker: " + std::string(kDenyMarkerText) + "\n\nUsers can now run " + colored(kCyan, name) +
              " normally -- it will be transparently sandboxed.\n"
              "eBPF kernel telemetry continues inside the sandbox for full session visibility.\n");
    return {};
}

Result<void> cmd_setup(const std::optional<std::string>& binary, const std::optional<std::string>& name, bool all,
                       Printer& out, Printer& err) {
    if (all) return cmd_setup_all(out, err);
    return cmd_setup_linux(binary, name, out);
}

}  // namespace hv::cli
