#include "support/ebpf/fake_kernel.hpp"

#include <cerrno>
#include <cstring>

namespace hv::test {

using namespace hv::ebpf_loader;

namespace {

std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

class FakeRing : public RingReader {
public:
    FakeRing(std::shared_ptr<FakeKernel> k, std::string name) : k_(std::move(k)), name_(std::move(name)) {}
    int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) override {
        auto& ring = k_->maps[name_].ring;
        int n = 0;
        while (!ring.empty()) {
            auto item = std::move(ring.front());
            ring.pop_front();
            ++n;
            ++k_->maps[name_].consumed;
            if (!on_record(item)) break;
        }
        return n;
    }
    int poll_fd() const override { return -1; }

private:
    std::shared_ptr<FakeKernel> k_;
    std::string name_;
};

class FakeKernelMap : public KernelMap {
public:
    FakeKernelMap(std::shared_ptr<FakeKernel> k, std::string name) : k_(std::move(k)), name_(std::move(name)) {}
    MapInfo info() const override { return m().info; }
    std::size_t values_per_key() const override {
        return m().info.kind == MapKind::PerCpuArray ? m().cpus : 1;
    }
    int lookup(std::span<const uint8_t> key, std::span<uint8_t> value) const override {
        if (m().lookup_errno) return m().lookup_errno;
        if (key.size() != m().info.key_size || value.size() != m().info.value_size * values_per_key()) return EINVAL;
        auto it = m().entries.find(bytes(key));
        if (it == m().entries.end()) return ENOENT;
        std::memcpy(value.data(), it->second.data(), value.size());
        return 0;
    }
    int update(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
        FakeMap& map = m();
        ++map.writes;
        if (key.size() != map.info.key_size || value.size() != map.info.value_size * values_per_key()) return EINVAL;
        if (map.update_errno) return map.update_errno;
        if (map.info.kind == MapKind::Array || map.info.kind == MapKind::PerCpuArray) {
            uint32_t index = 0;
            std::memcpy(&index, key.data(), std::min<std::size_t>(4, key.size()));
            if (index >= map.info.max_entries) return E2BIG;
        } else if (!map.entries.count(bytes(key)) && map.entries.size() >= map.info.max_entries) {
            return E2BIG;
        }
        map.entries[bytes(key)] = bytes(value);
        return 0;
    }
    int remove(std::span<const uint8_t> key) override {
        ++m().writes;
        return m().entries.erase(bytes(key)) ? 0 : ENOENT;
    }
    int next_key(std::span<const uint8_t> key, std::span<uint8_t> next) const override {
        const auto& e = m().entries;
        auto it = key.empty() ? e.begin() : e.upper_bound(bytes(key));
        if (it == e.end()) return ENOENT;
        std::memcpy(next.data(), it->first.data(), std::min(next.size(), it->first.size()));
        return 0;
    }
    Result<std::unique_ptr<RingReader>> read_ring() override {
        if (m().info.kind != MapKind::RingBuffer) return fail("not a ring buffer");
        return std::unique_ptr<RingReader>(new FakeRing(k_, name_));
    }

private:
    FakeMap& m() const { return k_->maps.at(name_); }
    std::shared_ptr<FakeKernel> k_;
    std::string name_;
};

class FakeAttachment : public Attachment {
public:
    FakeAttachment(std::shared_ptr<FakeKernel> k, std::string program) : k_(std::move(k)), program_(std::move(program)) {
        ++k_->programs[program_].attachments;
    }
    ~FakeAttachment() override { --k_->programs[program_].attachments; }

private:
    std::shared_ptr<FakeKernel> k_;
    std::string program_;
};

class FakeObject : public KernelObject {
public:
    explicit FakeObject(std::shared_ptr<FakeKernel> k) : k_(std::move(k)) {}

    std::optional<ProgramInfo> program(std::string_view name) const override {
        auto it = k_->programs.find(std::string(name));
        if (it == k_->programs.end()) return std::nullopt;
        return it->second.info;
    }
    void set_lsm_hook(std::string_view program, std::string_view hook) override {
        k_->programs[std::string(program)].hook = std::string(hook);
    }
    Result<void> load(const std::vector<std::string>& programs,
                      const std::map<std::string, std::string>& fallbacks) override {
        k_->load_request = programs;
        k_->fallbacks = fallbacks;
        if (k_->object_error) return fail(*k_->object_error);
        for (const auto& name : programs) {
            auto& p = k_->programs.at(name);
            p.loaded = !p.load_error;
            auto fallback = fallbacks.find(name);
            if (p.loaded || fallback == fallbacks.end()) continue;
            auto& twin = k_->programs.at(fallback->second);
            twin.loaded = !twin.load_error;
        }
        k_->loaded = true;
        return {};
    }
    std::optional<Error> load_error(std::string_view program) const override {
        auto it = k_->programs.find(std::string(program));
        if (it == k_->programs.end()) return Error("no such program");
        if (it->second.loaded) return std::nullopt;
        if (it->second.load_error) return it->second.load_error;
        return Error("the program is not part of the loaded object");
    }
    Result<std::unique_ptr<Attachment>> attach(std::string_view program) override { return attach_any(program); }
    Result<std::unique_ptr<Attachment>> attach_cgroup(std::string_view program, int cgroup_fd) override {
        if (cgroup_fd < 0) return fail(Error::os(EBADF, "attach to the cgroup"));
        return attach_any(program);
    }
    KernelMap* map(std::string_view name) override {
        std::string key(name);
        auto it = k_->maps.find(key);
        if (!k_->loaded || it == k_->maps.end() || it->second.taken) return nullptr;
        auto& slot = handles_[key];
        if (!slot) slot = std::make_unique<FakeKernelMap>(k_, key);
        return slot.get();
    }
    std::unique_ptr<KernelMap> take_map(std::string_view name) override {
        std::string key(name);
        auto it = k_->maps.find(key);
        if (!k_->loaded || it == k_->maps.end() || it->second.taken) return nullptr;
        it->second.taken = true;
        handles_.erase(key);
        return std::make_unique<FakeKernelMap>(k_, key);
    }

private:
    Result<std::unique_ptr<Attachment>> attach_any(std::string_view program) {
        auto it = k_->programs.find(std::string(program));
        if (it == k_->programs.end() || !it->second.loaded) return fail("the program is not loaded");
        if (it->second.attach_error) return fail(*it->second.attach_error);
        return std::unique_ptr<Attachment>(new FakeAttachment(k_, std::string(program)));
    }
    std::shared_ptr<FakeKernel> k_;
    std::map<std::string, std::unique_ptr<KernelMap>> handles_;
};

class FakeBackend : public KernelBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeKernel> k) : k_(std::move(k)) {}
    Result<void> load_btf() override {
        if (k_->btf_error) return fail(*k_->btf_error);
        k_->btf_held = true;
        return {};
    }
    void release_btf() override { k_->btf_held = false; }
    Result<std::unique_ptr<KernelObject>> open(const std::string& path) override {
        k_->opened_path = path;
        if (k_->open_error) return fail(*k_->open_error);
        return std::unique_ptr<KernelObject>(new FakeObject(k_));
    }
    std::optional<std::filesystem::path> cgroup2_mount() override { return k_->cgroup_mount; }

private:
    std::shared_ptr<FakeKernel> k_;
};

FakeProgram program(ProgramKind kind, std::string attach_to) {
    FakeProgram p;
    p.info = ProgramInfo{kind, std::move(attach_to)};
    return p;
}

FakeMap map(MapKind kind, uint32_t key, uint32_t value, uint32_t entries) {
    FakeMap m;
    m.info = MapInfo{kind, key, value, entries};
    return m;
}

}  // namespace

std::shared_ptr<FakeKernel> FakeKernel::standard() {
    auto k = std::make_shared<FakeKernel>();
    const std::pair<const char*, const char*> lsm[] = {
        {"halvorin_file_open", "file_open"},
        {"halvorin_inode_create", "inode_create"},
        {"halvorin_inode_unlink", "inode_unlink"},
        {"halvorin_inode_rename", "inode_rename"},
        {"halvorin_bprm_check", "bprm_check_security"},
        {"halvorin_socket_connect", "socket_connect"},
        {"halvorin_socket_sendmsg", "socket_sendmsg"},
        {"halvorin_file_mprotect", "file_mprotect"},
        {"halvorin_ptrace_access_check", "ptrace_access_check"},
        {"halvorin_task_kill", "task_kill"},
        {"halvorin_sb_mount", "sb_mount"},
        {"halvorin_sb_umount", "sb_umount"},
        {"halvorin_bprm_check_contained", "bprm_check_security"},
        {"halvorin_file_open_contained", "file_open"},
    };
    for (const auto& [name, hook] : lsm) k->programs[name] = program(ProgramKind::Lsm, hook);
    k->programs["handle_fork"] = program(ProgramKind::TracepointBtf, "sched_process_fork");
    k->programs["handle_exit"] = program(ProgramKind::TracepointBtf, "sched_process_exit");
    k->programs["halvorin_connect4"] = program(ProgramKind::CgroupSockAddr, "connect4");
    k->programs["halvorin_connect6"] = program(ProgramKind::CgroupSockAddr, "connect6");

    k->maps["config_map"] = map(MapKind::Array, 4, 8, 2);
    k->maps["blocked_files"] = map(MapKind::Hash, 128, 1, 4096);
    k->maps["blocked_inodes"] = map(MapKind::Hash, 16, 1, 4096);
    k->maps["blocked_dir_inodes"] = map(MapKind::Hash, 16, 1, 1024);
    k->maps["allowed_dir_inodes"] = map(MapKind::Hash, 16, 1, 1024);
    k->maps["blocked_ips"] = map(MapKind::Hash, 4, 1, 16384);
    k->maps["key_allowed_ips"] = map(MapKind::Hash, 4, 1, 1024);
    k->maps["blocked_sends"] = map(MapKind::Hash, 8, 1, 4096);
    k->maps["agent_descendants"] = map(MapKind::Hash, 4, 1, 32768);
    k->maps["contained_pids"] = map(MapKind::Hash, 4, 1, 8192);
    k->maps["daemon_pid_map"] = map(MapKind::Array, 4, 4, 1);
    k->maps["contained_allowed_exec"] = map(MapKind::Hash, 16, 1, 1024);
    k->maps["events"] = map(MapKind::RingBuffer, 0, 0, 1u << 20);
    k->maps["send_events"] = map(MapKind::RingBuffer, 0, 0, 1u << 21);
    k->maps["drop_counters"] = map(MapKind::PerCpuArray, 4, 8, 2);
    return k;
}

std::optional<std::vector<uint8_t>> FakeKernel::value(const std::string& map, const std::vector<uint8_t>& key) const {
    auto m = maps.find(map);
    if (m == maps.end()) return std::nullopt;
    auto it = m->second.entries.find(key);
    if (it == m->second.entries.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeKernel::size(const std::string& map) const {
    auto m = maps.find(map);
    return m == maps.end() ? 0 : m->second.entries.size();
}

int FakeKernel::live_attachments() const {
    int n = 0;
    for (const auto& [name, p] : programs) n += p.attachments;
    return n;
}

std::unique_ptr<KernelBackend> fake_backend(std::shared_ptr<FakeKernel> kernel) {
    return std::make_unique<FakeBackend>(std::move(kernel));
}

}  // namespace hv::test
