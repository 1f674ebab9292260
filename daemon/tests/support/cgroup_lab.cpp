#include "support/cgroup_lab.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/cgroup.hpp"

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> unified_line(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return std::nullopt;
}

fs::path below_mount(const fs::path& mount, std::string rel) {
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel.empty() ? mount : mount / rel;
}

bool write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Moves what is left in `group` (and below) to `to`, then removes the groups bottom-up.
void remove_tree(const fs::path& group, const fs::path& to) {
    std::error_code ec;
    std::vector<fs::path> subdirs;
    for (const auto& e : fs::directory_iterator(group, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec)) subdirs.push_back(e.path());
    for (const auto& d : subdirs) remove_tree(d, to);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (uint32_t pid : procs_of(group)) write_text(to / "cgroup.procs", std::to_string(pid));
        if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<fs::path> cgroup_of(pid_t pid, const fs::path& mount) {
    auto rel = unified_line(slurp("/proc/" + std::to_string(pid) + "/cgroup"));
    if (!rel) return std::nullopt;
    return below_mount(mount, *rel);
}

std::vector<uint32_t> procs_of(const fs::path& group) {
    std::vector<uint32_t> out;
    std::istringstream in(slurp(group / "cgroup.procs"));
    uint32_t pid;
    while (in >> pid) out.push_back(pid);
    return out;
}

std::unique_ptr<TestCgroup> TestCgroup::make(std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "needs root to make cgroups";
        return nullptr;
    }
    auto mount = cgroup::cgroup2_mount();
    if (!mount) {
        why_not = "no cgroup2 file system is mounted";
        return nullptr;
    }
    auto own = cgroup_of(::getpid(), *mount);
    if (!own) {
        why_not = "no cgroup v2 line in /proc/self/cgroup";
        return nullptr;
    }
    std::string tmpl = (*own / "hv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        why_not = "cannot make a cgroup below " + own->string();
        return nullptr;
    }
    std::unique_ptr<TestCgroup> g(new TestCgroup);
    g->mount_ = *mount;
    g->parent_ = *own;
    g->path_ = tmpl;
    if (!fs::exists(g->path_ / "cgroup.procs")) {
        ::rmdir(g->path_.c_str());
        why_not = own->string() + " is not a cgroup v2 group";
        return nullptr;
    }
    return g;
}

TestCgroup::~TestCgroup() { remove_tree(path_, parent_); }

ProcessTree::ProcessTree(size_t count) : want_(count) {
    std::string script;
    for (size_t i = 0; i < count; ++i) script += "sleep 60 & ";
    script += "wait";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    root_ = pid;
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 500; ++i) {
        std::istringstream in(slurp(children));
        std::vector<uint32_t> found;
        uint32_t c;
        while (in >> c) found.push_back(c);
        if (found.size() >= want_) {
            children_ = found;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProcessTree::~ProcessTree() {
    // The children first: once `sh` is gone they would be re-parented away from us.
    for (uint32_t c : children_) ::kill(static_cast<pid_t>(c), SIGKILL);
    if (root_ > 0) {
        ::kill(root_, SIGKILL);
        int st = 0;
        ::waitpid(root_, &st, 0);
    }
}

}  // namespace hv::test
