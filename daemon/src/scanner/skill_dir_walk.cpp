#include "scanner/skill_dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "scanner/safe_open.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::scanner::skill_dir {

namespace fs = std::filesystem;

namespace {

struct SdwDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using SdwDir = std::unique_ptr<DIR, SdwDirCloser>;

struct SdwLevel {
    SdwDir dir;
    std::string path;     // the directory's path as given (root, then root/name/...)
    bool supply = false;  // the supply-chain side walks this directory
};

// Opens a directory below `parent` without following a link in its last component.
SdwDir sdw_open_below(DIR* parent, const char* name) {
    const int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) ::close(fd);
    return SdwDir(d);
}

// The entry's own type (a link is a link), from the listing when it gives one.
unsigned char sdw_type(DIR* dir, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return DT_UNKNOWN;
}

constexpr int kSdwSupply = 1;
constexpr int kSdwInjection = 2;

// Which passes want a regular file of the walk.
int sdw_wanted(bool root_supply, std::string_view path, std::string_view name, std::size_t depth) {
    int out = 0;
    if (root_supply && supply_chain::is_eligible(path, name)) out |= kSdwSupply;
    if (depth <= kInjectionDepth && skill_surface::is_injection_candidate(utf8::is_valid(name) ? name : std::string_view()))
        out |= kSdwInjection;
    return out;
}

}  // namespace

// Directory streams on file descriptors, with paths built only for the files kept: a tree of
// 100,000 entries costs a few allocations per kept file instead of a path object per entry.
DirWalk walk_skill_dir(const fs::path& root, std::size_t max_entries) {
    DirWalk out;
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) return out;
    SdwDir top(::opendir(root.c_str()));
    if (!top) return out;

    std::vector<SdwLevel> stack;  // stack.size() = the depth of the entries listed
    std::string root_text = root.native();
    const bool root_supply = !supply_chain::excluded_dir(root_text);
    stack.push_back({std::move(top), std::move(root_text), root_supply});
    std::size_t met = 0;
    std::string child;
    while (!stack.empty()) {
        SdwLevel& level = stack.back();
        const dirent* e = ::readdir(level.dir.get());
        if (!e) {
            // The end, or the rest of this directory cannot be listed.
            stack.pop_back();
            continue;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const std::size_t depth = stack.size();
        if (++met > max_entries) {
            out.too_many = true;
            return out;
        }
        const unsigned char type = sdw_type(level.dir.get(), e);
        if (type != DT_REG && type != DT_DIR) continue;

        child.assign(level.path);
        if (child.empty() || child.back() != '/') child.push_back('/');
        child.append(name);
        if (type == DT_REG) {
            const bool injection = depth <= kInjectionDepth;
            const bool take_supply = level.supply && supply_chain::is_eligible(child, name);
            const bool take_injection =
                injection && skill_surface::is_injection_candidate(utf8::is_valid(name) ? name : std::string_view());
            if (take_supply) out.supply_files.emplace_back(child);
            if (take_injection) out.injection_files.emplace_back(child);
            continue;
        }
        const bool sub_supply = level.supply && !supply_chain::excluded_dir(child);
        if (!sub_supply && depth >= kInjectionDepth) continue;
        SdwDir sub = sdw_open_below(level.dir.get(), e->d_name);
        if (!sub) continue;
        // `level` may move when the stack grows: nothing of it is used after this.
        stack.push_back({std::move(sub), child, sub_supply});
    }
    return out;
}

DirScan scan_skill_dir(const fs::path& root, std::size_t max_entries) {
    DirScan out;
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) return out;
    auto opened = safe_open::open_root(root);
    if (!opened) return out;
    UniqueFd fd = std::move(*opened);
    const bool root_supply = !supply_chain::excluded_dir(root.native());
    safe_open::TreeWalk walk(
        std::move(fd), root.native(), max_entries,
        [root_supply](std::string_view dir, std::size_t depth) {
            return depth <= kInjectionDepth || (root_supply && !supply_chain::excluded_dir(dir));
        },
        [root_supply](std::string_view path, std::string_view name, std::size_t depth) {
            return sdw_wanted(root_supply, path, name, depth) != 0;
        });
    while (const safe_open::WalkedFile* f = walk.next()) {
        const std::string_view path = f->path;
        const std::string_view name = f->name;
        const int wanted = sdw_wanted(root_supply, path, name, f->depth);
        const bool supply = (wanted & kSdwSupply) != 0;
        const bool injection = (wanted & kSdwInjection) != 0;
        std::string shown = utf8::sanitize(path);
        const auto size = static_cast<std::uint64_t>(f->seen.st_size);
        if (size > supply_chain::kMaxFileBytes) {
            // Not read: the supply-chain scanner reports it low, the injection scan clean.
            if (supply) out.supply.push_back(supply_chain::oversize_report(std::move(shown), size));
            continue;
        }
        std::string scanned_at = time::format_offset(time::now());
        auto bytes = safe_open::read_walked(*f, supply_chain::kMaxFileBytes);
        if (!bytes) continue;
        if (supply) out.supply.push_back(supply_chain::scan_bytes(shown, *bytes));
        if (!injection) continue;
        std::optional<InjectionFinding> found =
            heuristic_scan(utf8::is_valid(*bytes) ? std::string_view(*bytes) : std::string_view(utf8::sanitize(*bytes)));
        if (!found) continue;
        ModelArmorReport rep;
        rep.path = std::move(shown);
        rep.scanned_at = std::move(scanned_at);
        rep.findings.push_back(std::move(*found));
        rep.clean = false;
        out.injection.push_back(std::move(rep));
    }
    out.too_many = walk.too_many();
    return out;
}

}  // namespace hv::scanner::skill_dir
