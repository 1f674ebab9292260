#include "ebpf_loader/seeding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <array>
#include <filesystem>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "ebpf_loader/codec.hpp"
#include "identity/rules.hpp"

namespace hv::ebpf_loader {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kUnconditionalFiles = {
    "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "credentials", ".env", "ld.so.preload", "authorized_keys"};
// The first six names: the credential files blocked by inode too.
constexpr std::size_t kCredentialFiles = 6;
constexpr std::string_view kDirBlockMarker = "[dir-block]";
constexpr uint8_t kOne = 1;

std::span<const uint8_t> one() { return {&kOne, 1}; }

constexpr std::size_t kMaxRulesFile = 16u << 20;

// The rules file's text, at most one byte past the limit; none when it cannot be read.
std::optional<std::string> read_rules_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxRulesFile) break;
    }
    ::close(fd);
    return text;
}

// The directories listed in /home, in listing order (symbolic links followed); unreadable
// entries, or an unreadable /home, are left out.
std::vector<fs::path> home_directories() {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(paths::sys("/home"), ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(it->path());
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The inode key of an object of the wanted type (S_IFREG, S_IFDIR), following links.
std::optional<std::pair<InodeKey, struct stat>> inode_key_of(const std::string& path, mode_t type) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return std::nullopt;
    return std::pair{make_inode_key(st.st_ino, kernel_device(st.st_dev)), st};
}

bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The directory a rule's pattern names: trailing "/*" and then trailing "/" removed, "~" resolved.
std::string directory_text(std::string_view pattern, bool keep_root) {
    std::string_view p = pattern;
    while (ends_with(p, "/*")) p.remove_suffix(2);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // "/" (or "//", "/*/*") would otherwise become the empty text, which names no directory: an
    // allowed directory that never resolves turns the restriction on with nothing allowed.
    if (p.empty() && keep_root && !pattern.empty()) return "/";
    return expand_tilde(p);
}

const std::string* string_member(const json::Value& rule, const char* name) {
    auto it = rule.find(name);
    if (it == rule.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

void apply_directories(KernelObject& object, std::string_view map_name, const std::vector<std::string>& dirs,
                       std::string_view loaded, std::string_view unresolved) {
    KernelMap* map = hash_map(object, map_name, sizeof(InodeKey), 1);
    if (map == nullptr) return;
    map->update(kDirectorySentinel, one());
    for (const auto& dir : dirs) {
        auto key = inode_key_of(dir, S_IFDIR);
        if (!key) {
            log::warn(std::string(unresolved) + dir);
            continue;
        }
        map->update(key->first, one());
        log::info(std::string(loaded) + dir + " (dev=" + std::to_string(kernel_device(key->second.st_dev)) +
                  ", ino=" + std::to_string(key->second.st_ino) + ")");
    }
}

}  // namespace

KernelMap* hash_map(KernelObject& object, std::string_view name, uint32_t key_size, uint32_t value_size) {
    KernelMap* map = object.map(name);
    if (map == nullptr) return nullptr;
    MapInfo info = map->info();
    if (info.kind != MapKind::Hash && info.kind != MapKind::LruHash) return nullptr;
    if (info.key_size != key_size || info.value_size != value_size) return nullptr;
    return map;
}

KernelMap* array_map(KernelObject& object, std::string_view name, uint32_t key_size, uint32_t value_size,
                     uint32_t min_entries) {
    KernelMap* map = object.map(name);
    if (map == nullptr) return nullptr;
    MapInfo info = map->info();
    if (info.kind != MapKind::Array || info.key_size != key_size || info.value_size != value_size ||
        info.max_entries < min_entries)
        return nullptr;
    return map;
}

bool block_inode_path(KernelObject& object, std::string_view path) {
    std::string p(path);
    auto key = inode_key_of(p, S_IFREG);
    if (!key) return false;
    KernelMap* map = hash_map(object, "blocked_inodes", sizeof(InodeKey), 1);
    if (map == nullptr || map->update(key->first, one()) != 0) return false;
    log::info("eBPF: blocked inode dev=" + std::to_string(kernel_device(key->second.st_dev)) +
              " ino=" + std::to_string(key->second.st_ino) + " (" + p + ") — rename/hardlink-proof");
    return true;
}

void block_default_files(KernelObject& object) {
    KernelMap* map = hash_map(object, "blocked_files", sizeof(FileKey), 1);
    if (map == nullptr) return;
    for (auto name : kUnconditionalFiles) map->update(make_file_key(name), one());
    log::info("Seeded " + std::to_string(kUnconditionalFiles.size()) +
              " unconditional file blocks (credential access + persistence/injection)");
}

void block_default_inodes(KernelObject& object) {
    std::vector<std::string> homes{paths::sys("/root").string()};
    for (const auto& h : home_directories()) homes.push_back(h.string());
    std::size_t blocked = 0;
    for (const auto& home : homes) {
        for (std::size_t i = 0; i < kCredentialFiles; ++i) {
            std::string name(kUnconditionalFiles[i]);
            if (block_inode_path(object, home + "/.ssh/" + name)) ++blocked;
            if (block_inode_path(object, home + "/" + name)) ++blocked;
        }
    }
    log::info("Seeded " + std::to_string(blocked) + " credential-file inode blocks across " +
              std::to_string(homes.size()) + " home(s) (rename/hardlink-proof)");
}

void load_file_access_rules(KernelObject& object) {
    const fs::path path = identity::file_access_rules_path();
    auto text = read_rules_text(path);
    if (!text) return;
    if (text->size() > kMaxRulesFile) {
        log::warn("Failed to parse file access rules: the file is larger than " + std::to_string(kMaxRulesFile) +
                  " bytes");
        return;
    }
    // Leniently: elements that are not objects and members that are not strings are passed over.
    auto rules = json::from_json<std::vector<json::Value>>(*text);
    if (!rules) {
        log::warn("Failed to parse file access rules: " + rules.error().to_string());
        return;
    }
    KernelMap* names = hash_map(object, "blocked_files", sizeof(FileKey), 1);
    if (names == nullptr) return;

    std::size_t written = 0;
    std::vector<std::string> blocked_dirs, allowed_dirs;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        const std::string* action = string_member(rule, "action");
        const std::string* pattern = string_member(rule, "pattern");
        if (action == nullptr || pattern == nullptr) continue;
        if (*action == "block") {
            for (const auto& base : identity::pattern_to_basenames(*pattern)) {
                names->update(make_file_key(base), one());
                ++written;
            }
            const std::string* description = string_member(rule, "description");
            if (description != nullptr && description->find(kDirBlockMarker) != std::string::npos)
                blocked_dirs.push_back(directory_text(*pattern, false));
        } else if (*action == "allow" && !pattern->empty()) {
            std::string dir = directory_text(*pattern, true);
            auto everything = [](std::string_view t) { return t == "*" || t == "/*" || t == "/**"; };
            if (everything(dir) || everything(*pattern)) continue;
            allowed_dirs.push_back(std::move(dir));
        }
    }
    if (written > 0)
        log::info("Loaded " + std::to_string(written) + " file access block rules from " + path.string());
    if (!blocked_dirs.empty())
        apply_directories(object, "blocked_dir_inodes", blocked_dirs, "Loaded blocked directory: ",
                          "Cannot resolve blocked directory inode: ");
    if (!allowed_dirs.empty())
        apply_directories(object, "allowed_dir_inodes", allowed_dirs, "Loaded allowed directory: ",
                          "Cannot resolve allowed directory inode: ");
}

std::string expand_tilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    std::string_view rest = path.substr(1);
    auto homes = home_directories();
    for (const auto& home : homes) {
        std::string candidate = utf8::sanitize(home.string()) + std::string(rest);
        if (exists(candidate)) return candidate;
    }
    std::string root = paths::sys("/root").string();
    std::string candidate = root + std::string(rest);
    if (exists(candidate)) return candidate;
    return (homes.empty() ? root : utf8::sanitize(homes.front().string())) + std::string(rest);
}

}  // namespace hv::ebpf_loader
