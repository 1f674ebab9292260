#pragma once
// A small tmpfs mounted by a test (as root) at a directory, for a store whose disk must fill up:
// fill() takes every free page with a file of its own and unfill() gives them back. Unmounted
// (detached) when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace hv::test {

class SmallTmpfs {
public:
    // Mounts `bytes` of tmpfs at `dir` (made when missing), its root owned by `uid`:`gid` with
    // `mode`. Null, with the reason in `why`, when the test is not root or the mount fails.
    static std::unique_ptr<SmallTmpfs> mount(const std::filesystem::path& dir, std::uint64_t bytes, uid_t uid,
                                             gid_t gid, mode_t mode, std::string& why);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    // Writes a filler file until the file system answers ENOSPC; true once it is full.
    bool fill();
    // Removes the filler file.
    void unfill();

private:
    explicit SmallTmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace hv::test
