#pragma once
// Real cgroup v2 groups and process trees for containment tests. Everything made here is undone
// when its object goes: processes killed and reaped, groups removed bottom-up.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::test {

// A fresh group "hv-test-XXXXXX" below the test process's own cgroup v2 group.
class TestCgroup {
public:
    // The group, or none with the reason (not root, no cgroup2 mount, own group not writable).
    static std::unique_ptr<TestCgroup> make(std::string& why_not);
    ~TestCgroup();
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The test's own group (the parent of path()).
    const std::filesystem::path& parent() const { return parent_; }
    const std::filesystem::path& mount() const { return mount_; }

private:
    TestCgroup() = default;
    std::filesystem::path mount_, parent_, path_;
};

// The cgroup v2 directory a process is in (mount joined with its "0::" path), or none.
std::optional<std::filesystem::path> cgroup_of(pid_t pid, const std::filesystem::path& mount);

// The pids listed in a group's cgroup.procs.
std::vector<uint32_t> procs_of(const std::filesystem::path& group);

// `sh -c 'sleep 60 & sleep 60 & wait'`: a root with two children (or `count` of them),
// started and waited for until every child exists. The whole tree is killed and reaped when the
// object goes.
class ProcessTree {
public:
    explicit ProcessTree(size_t count = 2);
    ~ProcessTree();
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    bool ok() const { return root_ > 0 && children_.size() == want_; }
    pid_t root() const { return root_; }
    const std::vector<uint32_t>& children() const { return children_; }

private:
    size_t want_;
    pid_t root_ = -1;
    std::vector<uint32_t> children_;
};

}  // namespace hv::test
