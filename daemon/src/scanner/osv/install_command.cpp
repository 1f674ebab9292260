// Recognising a package-install command. Runs inside the kernel-event loop for every exec it
// keeps: a command that no family's program name matches costs a few comparisons, without
// lower-casing or splitting its text.
#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "scanner/osv/osv.hpp"

namespace hv::scanner::osv {

namespace {

enum class NameRule { AtVersion, PipSpecifier, GoAt, Whole };

struct Family {
    std::array<std::string_view, 4> programs;  // unused places are empty
    std::array<std::string_view, 3> subcommands;
    NameRule rule;
    std::array<std::string_view, 2> version_flags;
    Ecosystem ecosystem;
};

constexpr std::array<Family, 5> kFamilies = {{
    {{"npm", "bun", "pnpm", "yarn"}, {"i", "add", "install"}, NameRule::AtVersion, {}, Ecosystem::Npm},
    {{"pip", "pip3", "uv"}, {"install"}, NameRule::PipSpecifier, {}, Ecosystem::PyPI},
    {{"cargo"}, {"install", "add"}, NameRule::AtVersion, {"--vers", "--version"}, Ecosystem::CratesIo},
    {{"go"}, {"get"}, NameRule::GoAt, {}, Ecosystem::Go},
    {{"gem"}, {"install"}, NameRule::Whole, {"--version", "-v"}, Ecosystem::RubyGems},
}};

// The longest program name above, and the most bytes a text can have whose Unicode lower-case
// form is that long (U+212A KELVIN SIGN, three bytes, lowers to one ASCII letter). A longer
// candidate cannot equal any program name.
constexpr std::size_t kLongestProgram = 5;
constexpr std::size_t kLongestCandidate = kLongestProgram * 3;

// The lower-cased text after the last "/" (the whole text without one), or none when it is too
// long to name a program.
std::optional<std::string> ic_program_candidate(std::string_view text) {
    const std::size_t slash = text.rfind('/');
    const std::string_view tail = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (tail.size() > kLongestCandidate) return std::nullopt;
    return utf8::to_lower(tail);
}

bool ic_names(const Family& f, const std::optional<std::string>& candidate) {
    if (!candidate || candidate->empty()) return false;
    return std::find(f.programs.begin(), f.programs.end(), *candidate) != f.programs.end();
}

template <std::size_t N>
bool ic_one_of(const std::array<std::string_view, N>& words, std::string_view w) {
    for (std::string_view x : words)
        if (!x.empty() && x == w) return true;
    return false;
}

std::pair<std::string, std::optional<std::string>> ic_pip_specifier(std::string_view word) {
    if (const auto eq = word.find("=="); eq != std::string_view::npos)
        return {std::string(word.substr(0, eq)), std::string(word.substr(eq + 2))};
    if (word.find(">=") != std::string_view::npos || word.find("<=") != std::string_view::npos ||
        word.find("~=") != std::string_view::npos)
        return {std::string(word.substr(0, word.find_first_of("<>~"))), std::nullopt};
    return {std::string(word), std::nullopt};
}

std::pair<std::string, std::optional<std::string>> ic_go_at(std::string_view word) {
    if (const auto at = word.find('@'); at != std::string_view::npos)
        return {std::string(word.substr(0, at)), std::string(word.substr(at + 1))};
    return {std::string(word), std::nullopt};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> parse_name_at_version(std::string_view word) {
    const std::size_t from = word.starts_with('@') ? 1 : 0;
    const std::size_t at = word.find('@', from);
    if (at == std::string_view::npos) return {std::string(word), std::nullopt};
    return {std::string(word.substr(0, at)), std::string(word.substr(at + 1))};
}

std::optional<PackageInstall> parse_install_command(std::string_view process_name, std::string_view command) {
    const auto first = ic_program_candidate(process_name);
    const auto second = ic_program_candidate(command);
    const Family* family = nullptr;
    for (const Family& f : kFamilies) {
        if (ic_names(f, first) || ic_names(f, second)) {
            family = &f;
            break;
        }
    }
    if (family == nullptr) return std::nullopt;

    const std::vector<std::string_view> words = utf8::split_white_space(command);
    std::size_t sub = 0;
    while (sub < words.size() && !ic_one_of(family->subcommands, words[sub])) ++sub;
    if (sub == words.size()) return std::nullopt;

    const bool pip = family->ecosystem == Ecosystem::PyPI;
    std::size_t pkg = sub + 1;
    while (pkg < words.size() && (words[pkg].starts_with('-') || (pip && words[pkg].starts_with('/')))) ++pkg;
    if (pkg >= words.size()) return std::nullopt;

    std::pair<std::string, std::optional<std::string>> nv;
    switch (family->rule) {
        case NameRule::AtVersion: nv = parse_name_at_version(words[pkg]); break;
        case NameRule::PipSpecifier: nv = ic_pip_specifier(words[pkg]); break;
        case NameRule::GoAt: nv = ic_go_at(words[pkg]); break;
        case NameRule::Whole: nv = {std::string(words[pkg]), std::nullopt}; break;
    }

    const bool flags_apply = family->ecosystem == Ecosystem::RubyGems ||
                             (family->ecosystem == Ecosystem::CratesIo && !nv.second);
    if (flags_apply) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (!ic_one_of(family->version_flags, words[i])) continue;
            if (i + 1 < words.size()) nv.second = std::string(words[i + 1]);
            break;
        }
    }
    if (nv.first.empty()) return std::nullopt;
    return PackageInstall{std::move(nv.first), std::move(nv.second), family->ecosystem};
}

}  // namespace hv::scanner::osv
