#include "gateway/auto_config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>

#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/search_path.hpp"
#include "common/utf8.hpp"

namespace hv::gateway::auto_config {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxConfigBytes = 16 << 20;

using Fd = UniqueFd;

// A home directory opened once; every path below it is reached from this descriptor, one
// component at a time and never through a link.
struct Home {
    fs::path path;
    Fd fd;
    uid_t uid = 0;
    gid_t gid = 0;

    static Home open(const fs::path& p) {
        Home h;
        h.path = p;
        h.fd = Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (h.fd && ::fstat(h.fd.get(), &st) == 0) {
            h.uid = st.st_uid;
            h.gid = st.st_gid;
        } else {
            h.fd.reset();
        }
        return h;
    }

    // Gives what is made here to the home's owner (only root can, and needs to).
    void own(int fd) const {
        if (paths::running_as_root()) (void)::fchown(fd, uid, gid);
    }
};

Fd open_dir_at(int dirfd, const std::string& name) {
    return Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory `name` below the home, made (for the home's owner) when missing.
Fd ensure_dir(const Home& h, const std::string& name) {
    Fd d = open_dir_at(h.fd.get(), name);
    if (d || errno != ENOENT) return d;
    if (::mkdirat(h.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
    d = open_dir_at(h.fd.get(), name);
    if (d) h.own(d.get());
    return d;
}

// Whether a path of components exists below `dirfd`, no link followed on the way (the last
// component may be a link).
bool exists_below(int dirfd, std::initializer_list<std::string> parts) {
    Fd held;
    int at = dirfd;
    std::size_t i = 0;
    for (const auto& part : parts) {
        if (++i == parts.size()) {
            struct stat st {};
            return ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        held = open_dir_at(at, part);
        if (!held) return false;
        at = held.get();
    }
    return false;
}

// A regular file's whole content; none when missing, a link, not regular, too large or unreadable.
std::optional<std::string> read_at(int dirfd, const std::string& name, struct stat* st_out = nullptr) {
    Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxConfigBytes)
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxConfigBytes) return std::nullopt;
    }
    if (st_out) *st_out = st;
    return out;
}

// Text content of a config file ("can be read": readable and UTF-8).
std::optional<std::string> read_text_at(int dirfd, const std::string& name, struct stat* st = nullptr) {
    auto bytes = read_at(dirfd, name, st);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return bytes;
}

// Appends unless the marker is there. An existing file must be a regular file owned by `owner`;
// a new one is made for the owner.
Result<> append_at(int dirfd, const std::string& name, std::string_view marker, std::string_view text, uid_t owner,
                   const Home* home) {
    if (auto existing = read_at(dirfd, name); existing && existing->find(marker) != std::string::npos) return {};
    bool created = false;
    Fd f(::openat(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f && errno == ENOENT) {
        f = Fd(::openat(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        created = static_cast<bool>(f);
    }
    if (!f) return fail(Error::os(errno, "open " + name));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return fail(Error::os(errno, "stat " + name));
    if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
    if (!created && st.st_uid != owner) return fail(name + " belongs to another user");
    if (created && home) home->own(f.get());
    if (!write_all(f.get(), text)) return fail(Error::os(errno, "write " + name));
    return {};
}

// Replaces a regular file owned by the home's owner through a temporary file in the same
// directory and a rename; the file keeps its owner and mode.
Result<> rewrite_at(int dirfd, const std::string& name, std::string_view content, const Home& h) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::os(errno, "stat " + name));
    if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
    if (st.st_uid != h.uid) return fail(name + " belongs to another user");
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    Fd f;
    for (int i = 0; i < 16 && !f; ++i) {
        tmp = "." + name + ".halvorin-" + std::to_string(rng() % 1000000000ull);
        f = Fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f && errno != EEXIST) break;
    }
    if (!f) return fail(Error::os(errno, "create a temporary file for " + name));
    const bool ok = write_all(f.get(), content) && (!paths::running_as_root() || ::fchown(f.get(), st.st_uid, st.st_gid) == 0) &&
                    ::fchmod(f.get(), st.st_mode & 07777) == 0 && ::fsync(f.get()) == 0;
    const int err = errno;
    f.reset();
    if (!ok || ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        const int e = ok ? errno : err;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return fail(Error::os(e, "replace " + name));
    }
    return {};
}

// Path components without empty and "." parts, so "/root/" and "/root" compare equal.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

bool is_dir_followed(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    if (what.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto at = text.find(what, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out.append(with);
        pos = at + what.size();
    }
    out.append(text, pos);
    return out;
}

// The first line holding `part`, without its line end.
std::string_view first_line_with(std::string_view text, std::string_view part) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(part) != std::string_view::npos) return line;
        pos = eol + 1;
    }
    return {};
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct Presence {
    bool codex, claude, gemini, cursor, windsurf, aider;
};

struct Programs {
    bool codex = which("codex");
    bool claude = which("claude");
    bool gemini = which("gemini");
    bool aider = which("aider");
};

Presence presence(const Home& h, const Programs& prog) {
    const int fd = h.fd.get();
    auto has = [&](std::initializer_list<std::string> parts) { return fd >= 0 && exists_below(fd, parts); };
    return {has({".config", "openai"}) || prog.codex,
            has({".claude"}) || prog.claude,
            has({".gemini"}) || prog.gemini,
            has({".cursor"}),
            has({".windsurf"}) || has({".codeium", "windsurf"}),
            has({".aider"}) || prog.aider};
}

AgentConfigResult configure_codex(const Home& h) {
    const std::string replacement = "api_base_url = " + quoted(kGatewayUrl);
    Fd dir = h.fd ? open_dir_at(h.fd.get(), ".codex") : Fd();
    std::optional<std::string> content = dir ? read_text_at(dir.get(), "config.toml") : std::nullopt;
    if (content && content->find("api_base_url") != std::string::npos && content->find(kGatewayUrl) == std::string::npos) {
        const std::string line(first_line_with(*content, "api_base_url"));
        if (rewrite_at(dir.get(), "config.toml", replace_all(*content, line, replacement), h))
            return result("codex", true, "config_file", "Updated ~/.codex/config.toml");
    } else if (content && content->find(kGatewayUrl) != std::string::npos) {
        return result("codex", true, "config_file", "Already configured");
    }
    if (h.fd) {
        if (!dir) dir = ensure_dir(h, ".codex");
        if (dir && append_at(dir.get(), "config.toml", kGatewayUrl, codex_block(), h.uid, &h))
            return result("codex", true, "config_file", "Added to ~/.codex/config.toml");
    }
    return result("codex", false, "env_var", "Set OPENAI_BASE_URL in shell profile");
}

AgentConfigResult configure_cursor(const Home& h) {
    const AgentConfigResult manual = result("cursor", false, "manual", "Configure proxy in Cursor settings");
    Fd dir = h.fd ? open_dir_at(h.fd.get(), ".cursor") : Fd();
    if (!dir) return manual;
    auto content = read_text_at(dir.get(), "settings.json");
    if (!content) return manual;
    auto doc = json::parse(*content);
    if (!doc || !(doc->is_object() || doc->is_null())) return manual;
    if (doc->is_null()) *doc = json::Value::object();
    (*doc)["http.proxy"] = std::string(kGatewayRootUrl);
    const std::string text = doc->dump(2, ' ', false, json::Value::error_handler_t::replace);
    if (!rewrite_at(dir.get(), "settings.json", text, h)) return manual;
    return result("cursor", true, "config_file", "Set http.proxy in ~/.cursor/settings.json");
}

struct EnvAgent {
    std::string_view agent;
    std::string_view variable;
    std::string_view detail;
};
constexpr EnvAgent kClaude{"claude", "ANTHROPIC_BASE_URL", "ANTHROPIC_BASE_URL set in shell profile"};
constexpr EnvAgent kGemini{"gemini", "GEMINI_API_BASE", "GEMINI_API_BASE set in shell profile"};
constexpr EnvAgent kWindsurf{"windsurf", "OPENAI_BASE_URL", "OPENAI_BASE_URL set in shell profile"};
constexpr EnvAgent kAider{"aider", "OPENAI_API_BASE", "OPENAI_API_BASE set in shell profile"};
constexpr std::array<const EnvAgent*, 4> kEnvAgents = {&kClaude, &kGemini, &kWindsurf, &kAider};

AgentConfigResult env_result(const EnvAgent& a, bool has_block) {
    if (has_block) return result(a.agent, true, "env_var", a.detail);
    return result(a.agent, false, "env_var", "Set " + std::string(a.variable) + " in shell profile");
}

// Appends the environment block to the home's existing start-up files; true when one of them got
// or had it.
bool add_env_block(const Home& h) {
    if (!h.fd) return false;
    bool any = false;
    for (const char* name : {".bashrc", ".zshrc", ".profile"}) {
        struct stat st {};
        if (::fstatat(h.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (append_at(h.fd.get(), name, kEnvMarker, env_block(), h.uid, &h)) any = true;
    }
    return any;
}

}  // namespace

std::string env_block() {
    std::string out = "\n";
    out += std::string(kEnvMarker) + "\n";
    out += "export OPENAI_BASE_URL=" + quoted(kGatewayUrl) + "\n";
    out += "export ANTHROPIC_BASE_URL=" + quoted(kGatewayUrl) + "\n";
    out += "export OPENAI_API_BASE=" + quoted(kGatewayUrl) + "\n";
    out += "export GEMINI_API_BASE=" + quoted(kGatewayRootUrl) + "\n";
    return out;
}

std::string codex_block() {
    return "\n" + std::string(kCodexMarker) + "\napi_base_url = " + quoted(kGatewayUrl) + "\n";
}

AgentConfigResult result(std::string_view agent, bool configured, std::string_view method, std::string_view detail) {
    return {std::string(agent), true, configured, std::string(method), std::string(detail)};
}

std::vector<fs::path> home_dirs() {
    std::vector<fs::path> out;
    const fs::path home_root = paths::sys("/home");
    if (DIR* d = ::opendir(home_root.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const fs::path p = home_root / name;
            if (is_dir_followed(p)) out.push_back(p);
        }
        ::closedir(d);
    }
    const fs::path root = paths::sys("/root");
    if (is_dir_followed(root)) out.push_back(root);
    if (const char* home = std::getenv("HOME"); home && *home && is_dir_followed(home)) {
        const auto mine = components(home);
        bool listed = false;
        for (const auto& p : out) listed = listed || components(p) == mine;
        if (!listed) out.emplace_back(home);
    }
    return out;
}

bool which(std::string_view program) {
    if (program.empty() || program.find('/') != std::string_view::npos) return false;
    const char* path = std::getenv("PATH");
    return path && search_path::find(program, path, search_path::EmptyEntry::skipped);
}

bool shell_env_has_gateway() {
    const fs::path p = paths::sys(kGatewayEnvFile);
    Fd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    auto content = read_at(dir.get(), p.filename().string());
    return content && content->find("Halvorin Security Gateway") != std::string::npos &&
           content->find("127.0.0.1:7710") != std::string::npos;
}

Result<> append_if_not_present(const fs::path& file, std::string_view marker, std::string_view text) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::os(errno, "open " + parent.string()));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(Error::os(errno, "stat " + parent.string()));
    return append_at(dir.get(), file.filename().string(), marker, text, st.st_uid, nullptr);
}

std::vector<AgentConfigResult> configure_discovered_agents() {
    const Programs prog;
    std::vector<Home> homes;
    for (const auto& p : home_dirs()) homes.push_back(Home::open(p));

    struct Pending {
        std::size_t home;
        const EnvAgent* env;  // null: final already
    };
    std::vector<AgentConfigResult> out;
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        const Home& h = homes[i];
        const Presence p = presence(h, prog);
        auto add = [&](AgentConfigResult r, const EnvAgent* env) {
            out.push_back(std::move(r));
            pending.push_back({i, env});
        };
        if (p.codex) add(configure_codex(h), nullptr);
        if (p.claude) add(env_result(kClaude, false), &kClaude);
        if (p.gemini) add(env_result(kGemini, false), &kGemini);
        if (p.cursor) add(configure_cursor(h), nullptr);
        if (p.windsurf) add(env_result(kWindsurf, false), &kWindsurf);
        if (p.aider) add(env_result(kAider, false), &kAider);
    }
    if (out.empty()) return out;

    std::vector<bool> has_block(homes.size(), false);
    for (std::size_t i = 0; i < homes.size(); ++i) has_block[i] = add_env_block(homes[i]);
    for (std::size_t k = 0; k < out.size(); ++k)
        if (pending[k].env) out[k] = env_result(*pending[k].env, has_block[pending[k].home]);
    return out;
}

std::vector<AgentConfigResult> check_agent_status() {
    const Programs prog;
    const bool shell_env = shell_env_has_gateway();
    std::vector<AgentConfigResult> out;
    auto status = [](std::string_view agent, bool c) {
        return c ? result(agent, true, "active", "Routing through gateway") : result(agent, false, "not_configured", "Not configured");
    };
    for (const auto& path : home_dirs()) {
        const Home h = Home::open(path);
        const Presence p = presence(h, prog);
        auto file_has = [&](const char* dir_name, const char* file, std::string_view part) {
            if (!h.fd) return false;
            Fd dir = open_dir_at(h.fd.get(), dir_name);
            if (!dir) return false;
            auto content = read_at(dir.get(), file);
            return content && content->find(part) != std::string::npos;
        };
        if (p.codex) out.push_back(status("codex", file_has(".codex", "config.toml", kGatewayUrl) || shell_env));
        if (p.claude) out.push_back(status("claude", shell_env));
        if (p.gemini) out.push_back(status("gemini", shell_env));
        if (p.cursor) out.push_back(status("cursor", file_has(".cursor", "settings.json", "127.0.0.1:7710")));
        if (p.windsurf) out.push_back(status("windsurf", shell_env));
        if (p.aider) out.push_back(status("aider", shell_env));
    }
    return out;
}

}  // namespace hv::gateway::auto_config
