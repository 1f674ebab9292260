#include "scanner/skill_surface.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "scanner/safe_open.hpp"

namespace hv::scanner::skill_surface {

namespace fs = std::filesystem;

const std::array<SkillLocation, 17> kSkillLocations = {{
    {"claude", "config", ".claude", true},
    {"claude", "skills", ".claude/skills", true},
    {"claude", "plugins", ".claude/plugins", true},
    {"claude", "commands", ".claude/commands", true},
    {"cursor", "rules", ".cursor/rules", true},
    {"cursor", "extensions", ".cursor/extensions", true},
    {"windsurf", "config", ".windsurf", true},
    {"windsurf", "config", ".codeium/windsurf", true},
    {"continue", "config", ".continue", true},
    {"gemini", "config", ".gemini", true},
    {"codex", "config", ".config/openai", true},
    {"aider", "config", ".aider", true},
    {"cursor", "rules", ".cursorrules", false},
    {"windsurf", "rules", ".windsurfrules", false},
    {"claude", "mcp", ".mcp.json", false},
    {"claude", "instructions", "CLAUDE.md", false},
    {"aider", "config", ".aider.conf.yml", false},
}};

namespace {

// The path's components without empty and "." ones, so "/home/ann/" equals "/home/ann".
std::vector<std::string> ss_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The last named component, or empty.
std::string ss_last_name(const fs::path& p) {
    auto parts = ss_components(p);
    if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
    return parts.back();
}

bool ss_is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::vector<Home> homes() {
    std::vector<Home> out;
    std::error_code ec;
    const fs::path home_dir = paths::sys("/home");
    fs::directory_iterator it(home_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (!ss_is_dir(p)) continue;
        out.push_back({utf8::sanitize(p.filename().native()), p});
    }
    const fs::path root = paths::sys("/root");
    if (ss_is_dir(root)) out.push_back({"root", root});

    const char* env = std::getenv("HOME");
    if (env != nullptr && utf8::is_valid(env)) {
        const fs::path home(env);
        if (ss_is_dir(home)) {
            const auto parts = ss_components(home);
            bool known = false;
            for (const auto& h : out) known = known || ss_components(h.path) == parts;
            if (!known) {
                std::string owner = ss_last_name(home);
                out.push_back({owner.empty() ? std::string("home") : owner, home});
            }
        }
    }
    return out;
}

std::vector<SkillRoot> enumerate() {
    std::vector<SkillRoot> out;
    for (const Home& h : homes()) {
        for (const SkillLocation& loc : kSkillLocations) {
            const fs::path p = h.path / loc.relative_path;
            auto fd = safe_open::open_in_home(h.path, loc.relative_path, safe_open::Want::Place);
            if (!fd) continue;
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) continue;
            if (loc.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
            out.push_back({std::string(loc.agent), std::string(loc.kind), utf8::sanitize(p.native()), h.owner, p, h.path,
                           fs::path(loc.relative_path)});
        }
    }
    return out;
}

}  // namespace hv::scanner::skill_surface
