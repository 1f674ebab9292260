#include "support/temp.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/paths.hpp"

namespace hv::test {

namespace {
std::optional<std::string> getenv_opt(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}
}  // namespace

fs::path make_temp_dir(std::string_view stem, const fs::path& base) {
    std::string tmpl = ((base.empty() ? paths::temp_dir() : base) / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TempDir::TempDir(std::string_view stem, const fs::path& base) : path_(make_temp_dir(stem, base)) {
    if (path_.empty()) throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, std::string_view bytes) const {
    auto p = path_ / name;
    write_file(p, bytes);
    return p;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getenv_opt(name_)) {
    restore_env(name_, value);
}

EnvGuard::~EnvGuard() { restore_env(name_, old_); }

TempRoot::TempRoot(bool real_proc, std::string_view stem) : root_(make_temp_dir(stem)) {
    if (root_.empty()) throw std::runtime_error("cannot make a temporary root");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    if (real_proc) fs::create_symlink("/proc", root_ / "proc");
    set_env("HALVORIN_TEST_ROOT", root_.string());
    set_env("TMPDIR", (root_ / "tmp").string());
    set_env("HOME", (root_ / "home").string());
}

TempRoot::~TempRoot() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) restore_env(it->first, it->second);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TempRoot::set_env(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, getenv_opt(name));
    ::setenv(name.c_str(), value.c_str(), 1);
}

FakeRoot::FakeRoot() : root_(make_temp_dir("hv-root")), saved_(getenv_opt("HALVORIN_TEST_ROOT")) {
    if (root_.empty()) throw std::runtime_error("cannot make a temporary root");
    ::setenv("HALVORIN_TEST_ROOT", root_.c_str(), 1);
}

FakeRoot::~FakeRoot() {
    restore_env("HALVORIN_TEST_ROOT", saved_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void FakeRoot::use_real_proc() const { fs::create_symlink("/proc", root_ / "proc"); }

void FakeRoot::file(uint32_t pid, std::string_view leaf, std::string_view bytes) const {
    write_file(proc(pid) / leaf, bytes);
}

void FakeRoot::link(uint32_t pid, std::string_view leaf, const std::string& target) const {
    fs::create_directories(proc(pid));
    fs::create_symlink(target, proc(pid) / leaf);
}

void FakeRoot::process(uint32_t pid, std::string_view comm, uint32_t ppid, uint64_t start) const {
    file(pid, "comm", std::string(comm) + "\n");
    file(pid, "status", "Name:\t" + std::string(comm) + "\nPPid:\t" + std::to_string(ppid) + "\n");
    std::string stat = std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid);
    for (int f = 5; f <= 21; ++f) stat += " 0";
    stat += " " + std::to_string(start) + " 0 0\n";
    file(pid, "stat", stat);
}

}  // namespace hv::test
