#pragma once
// Shared by the loader's tests: a temporary root for the fixed paths, and log records rendered
// as "LEVEL message key=value ..." with the root and the pid replaced by $ROOT and $PID.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/temp.hpp"

namespace hv::test {

inline std::string level_name(log::Level l) {
    switch (l) {
        case log::Level::Trace: return "TRACE";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Info: return "INFO";
        case log::Level::Warn: return "WARN";
        case log::Level::Error: return "ERROR";
        default: return "OFF";
    }
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A root for HALVORIN_TEST_ROOT with nothing in it.
class LoaderRoot {
public:
    LoaderRoot() : env_("HALVORIN_TEST_ROOT", dir_.path().string()), bpf_("HALVORIN_BPF_PATH", std::nullopt) {}
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const std::string& rel) const { return dir_.path() / rel; }
    fs::path file(const std::string& rel, std::string_view text = "x") const {
        write_file(dir_.path() / rel, text);
        return dir_.path() / rel;
    }
    fs::path dir(const std::string& rel) const {
        fs::create_directories(dir_.path() / rel);
        return dir_.path() / rel;
    }
    std::string render(const log::Record& r) const {
        std::string s = level_name(r.level) + " " + r.message;
        for (const auto& [k, v] : r.fields) s += " " + k + "=" + v;
        s = replace_all(s, dir_.path().string(), "$ROOT");
        return replace_all(s, std::to_string(::getpid()), "$PID");
    }
    std::vector<std::string> lines(const log::Capture& cap, log::Level min = log::Level::Info) const {
        std::vector<std::string> out;
        for (const auto& r : cap.records())
            if (r.level >= min) out.push_back(render(r));
        return out;
    }

private:
    TempDir dir_{"hv-loader-root"};
    EnvGuard env_;
    EnvGuard bpf_;
};

// "(dev=D, ino=I)" of a path as the loader logs it.
inline std::string dev_ino(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    uint32_t dev = (major(st.st_dev) << 20) | minor(st.st_dev);
    return "(dev=" + std::to_string(dev) + ", ino=" + std::to_string(st.st_ino) + ")";
}

}  // namespace hv::test
