#pragma once
// Temporary directories, roots for the fixed system paths, environment guards and small file
// helpers for tests. Everything made here is removed again when its object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::test {

namespace fs = std::filesystem;

// A fresh directory "<base>/<stem>-XXXXXX" (base: the temporary directory); empty when it cannot
// be made.
fs::path make_temp_dir(std::string_view stem = "hv-test", const fs::path& base = {});

// The whole file, or "" when it cannot be read.
std::string read_file(const fs::path& p);
// Writes the bytes (replacing the file), making the parent directories first.
void write_file(const fs::path& p, std::string_view bytes);
// The permission bits of a path itself (not followed), or 0.
unsigned mode_of(const fs::path& p);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view stem = "hv-test", const fs::path& base = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file directly inside the directory and answers its path.
    fs::path write(const std::string& name, std::string_view bytes) const;

private:
    fs::path path_;
};

// Sets (or, given none, unsets) an environment variable and restores it when the object goes.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory that TMPDIR points at for the life of the object.
class TempTmpdir {
public:
    TempTmpdir() : dir_("hv-tmpdir"), env_("TMPDIR", dir_.path().string()) {}
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    EnvGuard env_;
};

// Every fixed system path (HALVORIN_TEST_ROOT), HOME and TMPDIR under a fresh root, with "tmp"
// and "home" made; with `real_proc` the root's /proc is the real one. Restores the environment.
class TempRoot {
public:
    explicit TempRoot(bool real_proc = false, std::string_view stem = "hv-root");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const fs::path& path() const { return root_; }
    // Sets one more environment variable for the life of the root.
    void set_env(const std::string& name, const std::string& value);

private:
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fixed system paths (HALVORIN_TEST_ROOT alone) under a fresh root, with a fake /proc tree
// the test fills in.
class FakeRoot {
public:
    FakeRoot();
    ~FakeRoot();
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    const fs::path& root() const { return root_; }
    // Lets the readers under the root see the real /proc.
    void use_real_proc() const;
    fs::path proc(uint32_t pid) const { return root_ / "proc" / std::to_string(pid); }
    void file(uint32_t pid, std::string_view leaf, std::string_view bytes) const;
    void link(uint32_t pid, std::string_view leaf, const std::string& target) const;
    // A process with a name, a parent and a start time (comm, status and stat).
    void process(uint32_t pid, std::string_view comm, uint32_t ppid, uint64_t start = 1000) const;

private:
    fs::path root_;
    std::optional<std::string> saved_;
};

}  // namespace hv::test
