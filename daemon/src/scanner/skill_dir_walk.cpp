#include "scanner/skill_dir_walk.hpp"

#include <sys/stat.h>

#include <optional>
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

// The one walk of both passes over the directory `root` (followed when it is a link); none
// when it is not a directory that can be opened.
std::optional<safe_open::TreeWalk> sdw_walk(const fs::path& root, std::size_t max_entries, bool& root_supply) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) return std::nullopt;
    auto opened = safe_open::open_root(root);
    if (!opened) return std::nullopt;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    root_supply = !supply_chain::excluded_dir(root.native());
    const bool supply = root_supply;
    // The supply-chain side does not descend into a directory whose path plus "/" holds
    // "node_modules", ".git" or "/vendor/" (none of its files would be eligible); the injection
    // side enters every directory above its depth.
    return std::optional<safe_open::TreeWalk>(
        std::in_place, std::move(*opened), root.native(), max_entries,
        [supply](std::string_view dir, std::size_t depth) {
            return depth <= kInjectionDepth || (supply && !supply_chain::excluded_dir(dir));
        },
        [supply](std::string_view path, std::string_view name, std::size_t depth) {
            return sdw_wanted(supply, path, name, depth) != 0;
        });
}

}  // namespace

DirWalk walk_skill_dir(const fs::path& root, std::size_t max_entries) {
    DirWalk out;
    bool root_supply = false;
    auto walk = sdw_walk(root, max_entries, root_supply);
    if (!walk) return out;
    while (const safe_open::WalkedFile* f = walk->next()) {
        const int wanted = sdw_wanted(root_supply, f->path, f->name, f->depth);
        if (wanted & kSdwSupply) out.supply_files.emplace_back(std::string(f->path));
        if (wanted & kSdwInjection) out.injection_files.emplace_back(std::string(f->path));
    }
    out.too_many = walk->too_many();
    return out;
}

DirScan scan_skill_dir(const fs::path& root, std::size_t max_entries, const ScanLimits& limits) {
    DirScan out;
    bool root_supply = false;
    auto walk = sdw_walk(root, max_entries, root_supply);
    if (!walk) return out;
    std::uint64_t read = 0;
    while (const safe_open::WalkedFile* f = walk->next()) {
        if (limits.stopped()) {
            out.stopped = true;
            return out;
        }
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
        if (read + size > limits.max_bytes) {
            out.incomplete = kBytesSpentReason;
            break;
        }
        read += size;
        std::string scanned_at = time::format_offset(time::now());
        auto bytes = walk->read(*f, supply_chain::kMaxFileBytes);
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
    out.too_many = walk->too_many();
    if (out.incomplete.empty()) out.incomplete = safe_open::incomplete_reason(walk->incomplete());
    return out;
}

}  // namespace hv::scanner::skill_dir
