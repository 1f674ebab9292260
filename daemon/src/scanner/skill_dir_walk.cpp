#include "scanner/skill_dir_walk.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.hpp"
#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::scanner::skill_dir {

namespace fs = std::filesystem;

namespace {

// A directory below which no file passes the supply-chain filter (its files' paths all hold
// the same excluded text).
bool sdw_excluded_dir(std::string_view dir_text) {
    std::string with_slash(dir_text);
    with_slash.push_back('/');
    for (std::string_view skip : {std::string_view("node_modules"), std::string_view(".git"),
                                  std::string_view("/vendor/")})
        if (with_slash.find(skip) != std::string::npos) return true;
    return false;
}

struct SdwLevel {
    fs::directory_iterator it;
    bool supply = false;  // the supply-chain side walks this directory
};

}  // namespace

DirWalk walk_skill_dir(const fs::path& root, std::size_t max_entries) {
    DirWalk out;
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) return out;
    fs::directory_iterator top(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;

    std::vector<SdwLevel> stack;  // stack.size() = the depth of the entries listed
    stack.push_back({std::move(top), !sdw_excluded_dir(utf8::sanitize(root.native()))});
    std::size_t met = 0;
    while (!stack.empty()) {
        SdwLevel& level = stack.back();
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level.it;
        const std::size_t depth = stack.size();
        const bool supply = level.supply;
        level.it.increment(ec);
        if (ec) {
            // The rest of this directory cannot be listed.
            stack.pop_back();
            ec.clear();
        }
        if (++met > max_entries) {
            out.too_many = true;
            return out;
        }
        const fs::file_type type = entry.symlink_status(ec).type();
        if (ec) {
            ec.clear();
            continue;
        }
        const bool injection = depth <= kInjectionDepth;
        if (type == fs::file_type::regular) {
            const std::string raw_name = entry.path().filename().native();
            if (supply &&
                supply_chain::is_eligible(utf8::sanitize(entry.path().native()), utf8::sanitize(raw_name)))
                out.supply_files.push_back(entry.path());
            if (injection &&
                skill_surface::is_injection_candidate(utf8::is_valid(raw_name) ? std::string_view(raw_name)
                                                                               : std::string_view()))
                out.injection_files.push_back(entry.path());
            continue;
        }
        if (type != fs::file_type::directory) continue;
        const bool sub_supply = supply && !sdw_excluded_dir(utf8::sanitize(entry.path().native()));
        if (!sub_supply && depth >= kInjectionDepth) continue;
        fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            ec.clear();
            continue;
        }
        stack.push_back({std::move(sub), sub_supply});
    }
    return out;
}

}  // namespace hv::scanner::skill_dir
