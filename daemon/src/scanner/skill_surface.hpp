#pragma once
// The skill surface: the places under every home where an AI coding agent keeps customisation it
// loads or runs (rules, skills, commands, plugins, extensions, tool-server configurations).
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hv::scanner::skill_surface {

struct SkillLocation {
    std::string_view agent;
    std::string_view kind;
    std::string_view relative_path;
    bool directory;  // else a single file
};

// In result order: 12 directories, then 5 single files directly in the home.
extern const std::array<SkillLocation, 17> kSkillLocations;

struct Home {
    std::string owner;  // the account name shown with the home's roots
    std::filesystem::path path;
};

// Every entry of /home that is a directory (listing order), /root, then HOME unless a home with
// the same path (compared component by component) is already listed. The fixed paths are read
// through paths::sys. Never fails: unreadable entries are skipped.
std::vector<Home> homes();

struct SkillRoot {
    std::string agent;
    std::string kind;
    std::string path;  // as text, invalid UTF-8 replaced
    std::string owner;
    std::filesystem::path fs_path;  // the path itself
    std::filesystem::path home;     // the home it lies in, and its place there: the scans open it
    std::filesystem::path relative;  // again from these (empty: fs_path taken as it is)
};

// The skill locations that exist under every home, home by home in table order: directories for
// rows 1 to 12, regular files for rows 13 to 17. Below the home no link is followed but one that
// is itself a skill location, and that one only as safe_open::open_in_home allows: the owner's
// own link, from folders closed to others, to the owner's own files (a location that is a link
// elsewhere, ~/.cursorrules -> /etc/sudoers, is not read on the home's behalf). Blocking.
std::vector<SkillRoot> enumerate();

}  // namespace hv::scanner::skill_surface
