#pragma once
// An in-memory kernel for the eBPF loader: programs with scripted load and attach outcomes and
// maps that really keep what is written, behind the loader's KernelBackend / KernelObject
// interface. The state is shared, so a test reads the maps after the object has been handed on.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ebpf_loader/kernel_object.hpp"

namespace hv::test {

struct FakeMap {
    ebpf_loader::MapInfo info;
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> entries;
    int update_errno = 0;  // every update fails with it when set
    int lookup_errno = 0;  // every lookup fails with it when set
    std::size_t cpus = 1;  // values per key of a per-CPU map (the entries hold all of them)
    std::deque<std::vector<uint8_t>> ring;  // records waiting in a ring buffer
    std::size_t consumed = 0;  // records taken off the ring
    std::size_t writes = 0;    // updates and removes attempted
    bool taken = false;
};

struct FakeProgram {
    ebpf_loader::ProgramInfo info;
    std::optional<Error> load_error;    // the kernel refuses it
    std::optional<Error> attach_error;  // it loads but does not attach
    // What happened to it.
    std::string hook;  // the LSM hook it was pointed at
    bool loaded = false;
    int attachments = 0;  // live attachments
};

struct FakeKernel {
    std::map<std::string, FakeProgram> programs;
    std::map<std::string, FakeMap> maps;
    std::optional<Error> btf_error;
    std::optional<Error> open_error;
    std::optional<Error> object_error;  // load() of the whole object fails
    std::optional<std::filesystem::path> cgroup_mount;
    // What the loader did.
    std::string opened_path;
    std::vector<std::string> load_request;
    std::map<std::string, std::string> fallbacks;  // the program -> fallback pairs handed to load()
    bool btf_held = false;
    bool loaded = false;

    // The programs and maps of halvorin.bpf.o, with every program accepted.
    static std::shared_ptr<FakeKernel> standard();

    // The bytes stored under a key, none when absent.
    std::optional<std::vector<uint8_t>> value(const std::string& map, const std::vector<uint8_t>& key) const;
    template <class K>
    std::optional<std::vector<uint8_t>> value_of(const std::string& map, const K& key) const {
        auto p = reinterpret_cast<const uint8_t*>(&key);
        return value(map, std::vector<uint8_t>(p, p + sizeof key));
    }
    std::size_t size(const std::string& map) const;
    int live_attachments() const;
};

std::unique_ptr<ebpf_loader::KernelBackend> fake_backend(std::shared_ptr<FakeKernel> kernel);

}  // namespace hv::test
