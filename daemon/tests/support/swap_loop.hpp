#pragma once
// The attacker of link races: a child process that swaps a path, as fast as it can, between a
// thing of its own (a regular file, or a directory holding one file) and a symbolic link to
// something it must not be able to have read for it. It makes both itself (the path and the
// path + ".swap" beside it), then exchanges the two names atomically over and over, so the path
// always exists. As nobody (uid/gid 65534) when the test runs as root: the path's directory
// must be writable for it and the path must not exist yet. Killed and reaped when the object
// goes; what it made stays.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace hv::test {

class SwapLoop {
public:
    enum class Kind {
        File,       // the path is a regular file holding `bytes`
        Directory,  // the path is a directory holding one file, `name`, with `bytes`
    };
    SwapLoop(const std::filesystem::path& target, const std::filesystem::path& link_to, const std::string& bytes,
             Kind kind = Kind::File, const std::string& name = "SKILL.md");
    ~SwapLoop();
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

    // False when the child could not be started.
    bool ok() const { return pid_ > 0; }
    // Exchanges done so far.
    std::uint64_t rounds() const;
    // Stops the child; the path is left as it is then.
    void stop();

private:
    pid_t pid_ = -1;
    volatile std::uint64_t* rounds_ = nullptr;  // shared with the child
};

}  // namespace hv::test
