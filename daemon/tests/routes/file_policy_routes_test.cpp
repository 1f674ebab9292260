// The file-backed policy routes on the in-process API: quick actions, the [enforcement] section,
// the file-access rules and the gateway agents report, with a real audit log and ACL under a
// temporary root, HALVORIN_CONFIG at a temporary file, and the kernel side through the daemon's
// own awaitable sender into a command channel the test drains, drains slowly or holds full.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/file_policy.hpp"
#include "config/config.hpp"
#include "ebpf_loader/apply.hpp"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/seeding.hpp"
#include "main/kernel_command_sender.hpp"
#include "policy/acl.hpp"
#include "server_fixture.hpp"
#include "support/ebpf/command_slot.hpp"
#include "support/ebpf/fake_kernel.hpp"

namespace hv::test {
namespace {

using ebpf_loader::EbpfCommand;
using namespace std::chrono_literals;

std::vector<std::string> audit_payloads(ApiServer& api) {
    std::vector<std::string> out;
    for (const auto& e : api.audit_entries()) {
        EXPECT_EQ(e.entry_type, audit::AuditEntryType::PolicyChange);
        out.push_back(json::dump(e.payload));
    }
    return out;
}

std::vector<EbpfCommand> ssh_blocks() {
    std::vector<EbpfCommand> out;
    for (const char* n : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "known_hosts", "authorized_keys"})
        out.push_back(EbpfCommand::BlockFile{n});
    return out;
}

class FilePolicyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = std::make_unique<log::Capture>(true);
        root_ = std::make_unique<ApiRoot>();
        root_->save("HALVORIN_CONFIG", config_file().string());
        ApiServer::Options opt;
        opt.prepare = [this](api::ApiState& s) {
            s.kernel_rules = daemon::make_kernel_rule_sender(kernel_.slot, 300ms);
        };
        api_ = std::make_unique<ApiServer>(std::move(opt));
        policy::SkillPolicy p;
        p.skill = "s";
        p.author = "t";
        api_->acl->insert_policy("s", std::move(p));
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
        cap_.reset();
    }

    fs::path etc() const { return root_->path() / "etc/halvorin"; }
    fs::path rules_file() const { return etc() / "file-access-rules.json"; }
    fs::path quick_file() const { return etc() / "quick-rules.toml"; }
    fs::path config_file() const { return root_->path() / "cfg/daemon.toml"; }
    std::vector<std::string> denied_domains() const {
        return api_->acl->read([](const policy::AclEngine::Policies& ps, bool) {
            std::vector<std::string> out;
            for (const auto& g : ps.at("s").network.deny.globs()) out.push_back(g.text());
            return out;
        });
    }
    // /etc/halvorin made a regular file: nothing can be written below it, even by root.
    void break_etc() {
        fs::create_directories(etc().parent_path());
        write_file(etc(), "not a directory");
    }

    CommandSlotDrain kernel_;
    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<ApiRoot> root_;
    std::unique_ptr<ApiServer> api_;
};

// ---------------------------------------------------------------------------------------------
// Quick actions

TEST_F(FilePolicyRoutes, QuickBlockThenWhitelistKeepsOneRuleAndTheDomainBlock) {
    auto r = api_->post("/api/v1/policy/quick-action",
                        R"({"action":"block","target":"evil.example","scope":"domain","reason":"c2"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"x({"ok":true,"message":"block rule applied for evil.example (domain)"})x");
    r = api_->post("/api/v1/policy/quick-action", R"({"action":"whitelist","target":"evil.example","scope":"domain"})");
    EXPECT_EQ(r.body, R"x({"ok":true,"message":"whitelist rule applied for evil.example (domain)"})x");
    // The same text as a path is another rule.
    r = api_->post("/api/v1/policy/quick-action", R"({"action":"trust","target":"curl","scope":"process"})");
    EXPECT_EQ(r.body, R"x({"ok":true,"message":"trust rule applied for curl (process)"})x");

    EXPECT_EQ(denied_domains(), std::vector<std::string>{"evil.example"});
    auto list = body_of(api_->get("/api/v1/policy/quick-rules"));
    EXPECT_EQ(list["count"], 2);
    ASSERT_EQ(list["rules"].size(), 2u);
    EXPECT_EQ(list["rules"][0]["action"], "whitelist");
    EXPECT_EQ(list["rules"][0]["target"], "evil.example");
    EXPECT_TRUE(list["rules"][0]["reason"].is_null());
    EXPECT_EQ(list["rules"][1]["action"], "trust");
    EXPECT_EQ(list["path"], "/etc/halvorin/quick-rules.toml");
    const std::string created = list["rules"][0]["created"].get<std::string>();
    EXPECT_TRUE(created.ends_with("+00:00")) << created;
    EXPECT_EQ(read_file(quick_file()).find("reason"), std::string::npos);  // absent, not empty

    auto audit = audit_payloads(*api_);
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[0],
              R"({"action":"quick_action","rule_action":"block","target":"evil.example","scope":"domain","reason":"c2"})");
    EXPECT_EQ(audit[1],
              R"({"action":"quick_action","rule_action":"whitelist","target":"evil.example","scope":"domain","reason":null})");
}

TEST_F(FilePolicyRoutes, QuickActionChecksActionBeforeScope) {
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"action":"Block","target":"x","scope":"Domain"})",
         R"({"ok":false,"message":"action must be block, whitelist, or trust"})"},
        {R"({"action":"block","target":"x","scope":"Domain"})",
         R"({"ok":false,"message":"scope must be domain, path, or process"})"},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/policy/quick-action", c.body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(api_->post("/api/v1/policy/quick-action", R"({"action":"block","scope":"path"})").status, 422u);
    EXPECT_FALSE(fs::exists(quick_file()));
    EXPECT_TRUE(denied_domains().empty());
    EXPECT_TRUE(api_->audit_entries().empty());
    EXPECT_EQ(api_->get("/api/v1/policy/quick-rules").body,
              R"({"count":0,"rules":[],"path":"/etc/halvorin/quick-rules.toml"})");
}

TEST_F(FilePolicyRoutes, QuickTextsRoundTripUnchanged) {
    const std::string texts[] = {"a\"b\\c", "line\nbreak\ttab", "]]\n[console]\nurl = \"x\"", std::string(1 << 20, 'q')};
    for (const auto& t : texts) {
        json::Value body = json::Value::object();
        body["action"] = "block";
        body["target"] = t;
        body["scope"] = "path";
        body["reason"] = t.size() < 100 ? t : "big";  // the two would not fit in one body
        ASSERT_EQ(api_->post("/api/v1/policy/quick-action", json::dump(body)).status, 200u);
    }
    auto list = body_of(api_->get("/api/v1/policy/quick-rules"));
    ASSERT_EQ(list["rules"].size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(list["rules"][i]["target"], texts[i]);
        EXPECT_EQ(list["rules"][i]["reason"], texts[i].size() < 100 ? texts[i] : "big");
        EXPECT_EQ(list["rules"][i].size(), 5u);
    }
}

TEST_F(FilePolicyRoutes, FailedQuickSaveKeepsAndAuditsTheDomainBlock) {
    break_etc();
    auto r = api_->post("/api/v1/policy/quick-action", R"({"action":"block","target":"evil.example","scope":"domain"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Failed to save rule to disk"})");
    EXPECT_TRUE(cap_->contains("Failed to persist quick-rules.toml"));
    EXPECT_EQ(denied_domains(), std::vector<std::string>{"evil.example"});
    EXPECT_EQ(audit_payloads(*api_), std::vector<std::string>{R"({"action":"block_domain","value":"evil.example"})"});

    // Any other failed action audits nothing.
    r = api_->post("/api/v1/policy/quick-action", R"({"action":"block","target":"/x","scope":"path"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(api_->audit_entries().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Enforcement

constexpr const char* kAllObserve =
    R"({"default_action":"observe","categories":{"credential_access":"observe","data_exfiltration":"observe",)"
    R"("privilege_escalation":"observe","prompt_injection":"observe","supply_chain":"observe",)"
    R"("excessive_agency":"observe","output_handling":"observe","memory_poisoning":"observe","tool_misuse":"observe",)"
    R"("rogue_agent":"observe","system_prompt_leakage":"observe","mcp_tool_poisoning":"observe",)"
    R"("harmful_content":"observe"}})";

TEST_F(FilePolicyRoutes, EnforcementReplacesTheSectionAndKeepsTheRestOwnerAndSecrecy) {
    EXPECT_EQ(api_->get("/api/v1/enforcement").body, kAllObserve);

    write_file(config_file(), "[cloud_sync]\nsync_interval_secs = 120\n\n[enforcement.categories]\ntool_misuse = \"block\"\n");
    ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
    const bool root = ::geteuid() == 0;
    // Root's group of its own; a root daemon refuses a file that users other than root may write.
    if (root) ASSERT_EQ(::chown(config_file().c_str(), 0, 4322), 0);

    auto r = api_->post("/api/v1/enforcement", R"({"categories":{"prompt_injection":"block"}})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok","message":"Enforcement config saved. Send SIGHUP to reload."})");
    auto got = body_of(api_->get("/api/v1/enforcement"));
    EXPECT_EQ(got["default_action"], "observe");
    EXPECT_EQ(got["categories"]["prompt_injection"], "block");
    EXPECT_EQ(got["categories"]["tool_misuse"], "observe");  // the whole section is replaced

    auto cfg = config::DaemonConfig::parse(read_file(config_file()));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cloud_sync.sync_interval_secs, 120u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    auto updated = cap_->find("Enforcement config updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(*updated[0].field("path"), config_file().string());
    EXPECT_TRUE(api_->audit_entries().empty());
}

TEST_F(FilePolicyRoutes, EnforcementRefusesToRewriteAFileAnotherUserMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is a root daemon's";
    write_file(config_file(), "[cloud_sync]\nsync_interval_secs = 120\n");
    ASSERT_EQ(::chown(config_file().c_str(), 4321, 4322), 0);
    const std::string before = read_file(config_file());
    auto r = api_->post("/api/v1/enforcement", R"({"default_action":"block"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find("owner uid 4321"), std::string::npos) << r.body;
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(FilePolicyRoutes, EnforcementRefusesToRewriteAFaultyFile) {
    write_file(config_file(), "[dlp\n");
    auto r = api_->post("/api/v1/enforcement", R"({"default_action":"block"})");
    EXPECT_EQ(r.status, 500u);
    auto body = body_of(r);
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("parse failed: ")) << r.body;
    EXPECT_EQ(read_file(config_file()), "[dlp\n");
    auto refused = cap_->find("Refusing to rewrite a configuration file that does not parse");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].field("path"), config_file().string());
    EXPECT_EQ(api_->get("/api/v1/enforcement").body, kAllObserve);

    // A missing file gets a new one, 0600 whatever the umask.
    fs::remove(config_file());
    r = api_->post("/api/v1/enforcement", R"({"default_action":"block"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    EXPECT_EQ(body_of(api_->get("/api/v1/enforcement"))["default_action"], "block");
}

TEST_F(FilePolicyRoutes, EnforcementTextsAreStoredUnchangedWithoutNewKeys) {
    const std::string texts[] = {"deny", "a\"b\\c", "x\ny", "]]\n[console]\nurl = \"x\"", std::string(1 << 20, 'e')};
    for (const auto& t : texts) {
        json::Value body = json::Value::object();
        body["default_action"] = t;
        body["categories"] = json::Value::object();
        const std::string category = t.size() < 100 ? t : "big";  // the two would not fit in one body
        body["categories"]["harmful_content"] = category;
        ASSERT_EQ(api_->post("/api/v1/enforcement", json::dump(body)).status, 200u);
        auto got = body_of(api_->get("/api/v1/enforcement"));
        EXPECT_EQ(got["default_action"], t);
        EXPECT_EQ(got["categories"]["harmful_content"], category);
        auto cfg = config::DaemonConfig::parse(read_file(config_file()));
        ASSERT_TRUE(cfg);
        EXPECT_FALSE(cfg->console.url.has_value());
    }
}

TEST_F(FilePolicyRoutes, EnforcementBodyAndWriteFailures) {
    auto r = api_->post("/api/v1/enforcement", R"({"default_action":5})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(fs::exists(config_file()));

    root_->save("HALVORIN_CONFIG", (etc() / "daemon.toml").string());
    break_etc();
    r = api_->post("/api/v1/enforcement", "{}");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("write failed: ")) << r.body;
    EXPECT_TRUE(cap_->contains("Failed to write enforcement config"));
}

// ---------------------------------------------------------------------------------------------
// File-access rules

TEST_F(FilePolicyRoutes, SshRuleIsWrittenPushedAndAudited) {
    kernel_.start();
    auto r = api_->post("/api/v1/file-access-rules",
                        R"({"rules":[{"id":"a","pattern":"~/.ssh/*","action":"block","source":"custom"}]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok","message":"1 file access rules saved and enforced"})");
    EXPECT_EQ(read_file(rules_file()),
              "[\n  {\n    \"id\": \"a\",\n    \"pattern\": \"~/.ssh/*\",\n    \"action\": \"block\",\n"
              "    \"source\": \"custom\"\n  }\n]");
    EXPECT_EQ(mode_of(rules_file()), 0644u);
    auto want = ssh_blocks();
    want.push_back(EbpfCommand::ClearAllowedDirs{});
    want.push_back(EbpfCommand::ClearBlockedDirs{});
    EXPECT_EQ(kernel_.drain(), want);
    EXPECT_EQ(audit_payloads(*api_), std::vector<std::string>{R"({"action":"update_file_access_rules","rule_count":1})"});
    auto pushed = cap_->find("File access rules: pushed 6 blocks to eBPF");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(*pushed[0].field("count"), "6");
    EXPECT_EQ(api_->get("/api/v1/file-access-rules").body,
              R"({"rules":[{"id":"a","pattern":"~/.ssh/*","action":"block","source":"custom"}]})");
}

TEST_F(FilePolicyRoutes, DirectoriesAreSetThenTheRestClearedInOneBurst) {
    kernel_.start();
    const fs::path home = root_->path() / "home/alice";
    fs::create_directories(home / "secrets");
    auto r = api_->post("/api/v1/file-access-rules", R"({"rules":[
        {"id":"1","pattern":"/srv/a/*","action":"allow","source":"c"},
        {"id":"2","pattern":"/srv/b//*/*","action":"allow","source":"c"},
        {"id":"3","pattern":"~/secrets/*","action":"block","source":"c","description":"x [dir-block] y"},
        {"id":"4","pattern":"","action":"allow","source":"c"},
        {"id":"5","pattern":"/data/f","action":"Block","source":"c"}]})");
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string secrets = (home / "secrets").string();
    EXPECT_EQ(kernel_.drain(), (std::vector<EbpfCommand>{
                                   EbpfCommand::SetAllowedDir{"/srv/a"}, EbpfCommand::SetAllowedDir{"/srv/b"},
                                   EbpfCommand::KeepOnlyAllowedDirs{{"/srv/a", "/srv/b"}}, EbpfCommand::BlockDir{secrets},
                                   EbpfCommand::KeepOnlyBlockedDirs{{secrets}}}));

    r = api_->post("/api/v1/file-access-rules", R"({"rules":[{"id":"1","pattern":"/srv/a/*","action":"allow","source":"c"}]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kernel_.drain(), (std::vector<EbpfCommand>{EbpfCommand::SetAllowedDir{"/srv/a"},
                                                         EbpfCommand::KeepOnlyAllowedDirs{{"/srv/a"}},
                                                         EbpfCommand::ClearBlockedDirs{}}));

    // A pattern of slashes alone names the root, never the clearing text.
    r = api_->post("/api/v1/file-access-rules", R"({"rules":[{"id":"r","pattern":"/*","action":"allow","source":"c"}]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kernel_.drain(), (std::vector<EbpfCommand>{EbpfCommand::SetAllowedDir{"/"},
                                                         EbpfCommand::KeepOnlyAllowedDirs{{"/"}},
                                                         EbpfCommand::ClearBlockedDirs{}}));
    r = api_->post("/api/v1/file-access-rules", "{\"rules\":[]}");
    EXPECT_EQ(r.body, R"({"status":"ok","message":"0 file access rules saved and enforced"})");
    EXPECT_EQ(read_file(rules_file()), "[]");
    EXPECT_EQ(kernel_.drain(), (std::vector<EbpfCommand>{EbpfCommand::ClearAllowedDirs{}, EbpfCommand::ClearBlockedDirs{}}));
    EXPECT_EQ(audit_payloads(*api_).back(), R"({"action":"update_file_access_rules","rule_count":0})");
}

// The commands of a push, applied one by one to an in-memory kernel, as the loader's poll task
// applies them.
struct DirectoryKernel {
    std::shared_ptr<FakeKernel> kernel = FakeKernel::standard();
    std::unique_ptr<ebpf_loader::KernelObject> object;

    DirectoryKernel() {
        auto o = fake_backend(kernel)->open("x");
        EXPECT_TRUE(o);
        if (!o) return;
        object = std::move(*o);
        EXPECT_TRUE(object->load({}, {}));
    }
    void apply(const EbpfCommand& c) { ebpf_loader::apply_command(*object, c); }
    static ebpf_loader::InodeKey key_of(const fs::path& dir) {
        struct stat st {};
        EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        return ebpf_loader::make_inode_key(st.st_ino, ebpf_loader::kernel_device(st.st_dev));
    }
    bool holds(const std::string& map, const fs::path& dir) const { return kernel->value_of(map, key_of(dir)).has_value(); }
    bool restricted(const std::string& map) const { return kernel->value_of(map, ebpf_loader::kDirectorySentinel).has_value(); }
    // The directories a map holds, by name among `known`; any other key shows as "?".
    std::multiset<std::string> dirs(const std::string& map, const std::vector<fs::path>& known) const {
        std::multiset<std::string> out;
        for (const auto& [k, v] : kernel->maps.at(map).entries) {
            if (std::equal(k.begin(), k.end(), ebpf_loader::kDirectorySentinel.begin(), ebpf_loader::kDirectorySentinel.end()))
                continue;
            std::string name = "?";
            for (const auto& d : known) {
                const auto key = key_of(d);
                if (std::equal(k.begin(), k.end(), key.begin(), key.end())) name = d.filename().string();
            }
            out.insert(name);
        }
        return out;
    }
};

std::string directory_rules(const fs::path& allow, const fs::path& block) {
    return R"({"rules":[{"id":"a","pattern":")" + allow.string() + R"(/*","action":"allow","source":"c"},)"
           R"({"id":"b","pattern":")" + block.string() + R"(/*","action":"block","source":"c","description":"[dir-block]"}]})";
}

// A push cut by its deadline after any of its commands leaves the old or the new directories in
// force, never neither; a whole push leaves only the new ones.
TEST_F(FilePolicyRoutes, ACutPushNeverLeavesTheKernelWithoutDirectoryRules) {
    kernel_.start();
    const fs::path old_allow = root_->path() / "old-allow", old_block = root_->path() / "old-block";
    const fs::path new_allow = root_->path() / "new-allow", new_block = root_->path() / "new-block";
    for (const auto& d : {old_allow, old_block, new_allow, new_block}) fs::create_directories(d);
    const std::string old_rules = directory_rules(old_allow, old_block), new_rules = directory_rules(new_allow, new_block);

    DirectoryKernel k;
    auto apply_all = [&] {
        for (const auto& c : kernel_.drain()) k.apply(c);
    };
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", old_rules).status, 200u);
    apply_all();
    ASSERT_TRUE(k.holds("blocked_dir_inodes", old_block) && k.holds("allowed_dir_inodes", old_allow));
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", new_rules).status, 200u);
    const std::vector<EbpfCommand> whole = kernel_.drain();
    ASSERT_FALSE(whole.empty());

    // Room for `cut` commands only, held past the deadline.
    const EbpfCommand filler = EbpfCommand::SetDlp{true};
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        ASSERT_EQ(api_->post("/api/v1/file-access-rules", old_rules).status, 200u);
        apply_all();
        for (std::size_t i = cut; i < ebpf_loader::kCommandChannelCapacity; ++i) ASSERT_TRUE(kernel_.slot->sender()->try_send(filler) == async::TrySend::Sent);
        auto r = api_->post("/api/v1/file-access-rules", new_rules);
        EXPECT_EQ(r.status, cut < whole.size() ? 500u : 200u) << cut << " " << r.body;
        std::vector<EbpfCommand> sent = kernel_.drain();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(ebpf_loader::kCommandChannelCapacity - cut));
        ASSERT_EQ(sent.size(), cut);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            k.apply(sent[i]);
            EXPECT_TRUE(k.holds("blocked_dir_inodes", old_block) || k.holds("blocked_dir_inodes", new_block))
                << "cut " << cut << ", after " << sent[i].describe();
            EXPECT_TRUE(k.restricted("allowed_dir_inodes") &&
                        (k.holds("allowed_dir_inodes", old_allow) || k.holds("allowed_dir_inodes", new_allow)))
                << "cut " << cut << ", after " << sent[i].describe();
        }
    }
    const std::vector<fs::path> all = {old_allow, old_block, new_allow, new_block};
    EXPECT_EQ(k.dirs("blocked_dir_inodes", all), std::multiset<std::string>{"new-block"});
    EXPECT_EQ(k.dirs("allowed_dir_inodes", all), std::multiset<std::string>{"new-allow"});

    // A list without directory rules clears both sets.
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", R"({"rules":[]})").status, 200u);
    apply_all();
    EXPECT_TRUE(k.dirs("blocked_dir_inodes", all).empty());
    EXPECT_FALSE(k.restricted("blocked_dir_inodes"));
    EXPECT_TRUE(k.dirs("allowed_dir_inodes", all).empty());
    EXPECT_FALSE(k.restricted("allowed_dir_inodes"));
}

// A hundred lists posted at once, each longer than the command channel: the kernel ends with the
// directories of the list the file holds.
TEST_F(FilePolicyRoutes, ConcurrentPostsLeaveTheKernelAsTheSavedFile) {
    kernel_.start();
    std::vector<fs::path> dirs;
    for (int i = 0; i < 12; ++i) {
        dirs.push_back(root_->path() / ("d" + std::to_string(i)));
        fs::create_directories(dirs.back());
    }
    DirectoryKernel k;
    std::atomic<bool> done{false};
    std::thread poll([&] {
        for (;;) {
            // A few commands per pass, as a busy poll task takes them.
            const bool last = done.load();
            for (int n = 0; n < 16 || last; ++n) {
                auto c = kernel_.rx.try_receive();
                if (!c) break;
                k.apply(*c);
            }
            if (last) return;
            std::this_thread::sleep_for(200us);
        }
    });
    std::vector<std::thread> posters;
    std::atomic<int> ok{0};
    std::mutex refused_mu;
    std::string refused;
    for (int i = 0; i < 100; ++i)
        posters.emplace_back([&, i] {
            std::string body = R"({"rules":[)";
            for (int f = 0; f < 80; ++f)
                body += R"({"id":"f","pattern":"/x/f)" + std::to_string(f) + R"(","action":"block","source":"c"},)";
            for (int j = 0; j < 1 + i % 3; ++j) {
                if (j) body += ',';
                const fs::path& allow = dirs[(i + j) % 6];
                const fs::path& block = dirs[6 + (i * 7 + j) % 6];
                body += R"({"id":"a","pattern":")" + allow.string() + R"(","action":"allow","source":"c"},)"
                        R"({"id":"b","pattern":")" + block.string() + R"(","action":"block","source":"c","description":"[dir-block]"})";
            }
            body += "]}";
            const auto r = api_->post("/api/v1/file-access-rules", body);
            if (r.status == 200u) {
                ++ok;
            } else {
                std::lock_guard lock(refused_mu);
                refused += std::to_string(r.status) + " " + r.body + "\n";
            }
        });
    for (auto& t : posters) t.join();
    done = true;
    poll.join();
    EXPECT_EQ(ok.load(), 100) << refused;

    std::multiset<std::string> allowed, blocked;
    const auto saved = identity::parse_file_access_rules(read_file(rules_file()));
    ASSERT_TRUE(saved);
    for (const auto& r : *saved) {
        if (r.id == "f") continue;  // file blocks
        auto& set = r.action == "allow" ? allowed : blocked;
        if (!set.contains(fs::path(r.pattern).filename().string())) set.insert(fs::path(r.pattern).filename().string());
    }
    EXPECT_EQ(k.dirs("allowed_dir_inodes", dirs), allowed);
    EXPECT_EQ(k.dirs("blocked_dir_inodes", dirs), blocked);
}

TEST_F(FilePolicyRoutes, RefusedRulesWriteAndPushNothing) {
    kernel_.start();
    write_file(rules_file(), "[]");
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"rules":[{"id":"u","pattern":"/usr/*","action":"block","source":"c","description":"[dir-block]"}]})",
         R"({"error":"invalid rules: rule 'u' would block '/usr': critical system path"})"},
        {R"({"rules":[{"id":"r","pattern":"/*","action":"block","source":"c","description":"[dir-block]"}]})",
         R"({"error":"invalid rules: rule 'r' would block '/': filesystem root"})"},
        {R"({"rules":{"id":"x"}})", R"({"error":"invalid rules: invalid type: map, expected a sequence"})"},
        {"{}", R"({"error":"invalid rules: invalid type: unit value, expected a sequence"})"},
        {R"({"rules":[{"id":"a","pattern":"p","action":"block"}]})", R"({"error":"invalid rules: missing field `source`"})"},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/file-access-rules", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(read_file(rules_file()), "[]");
    EXPECT_TRUE(kernel_.drain().empty());
    EXPECT_TRUE(api_->audit_entries().empty());
}

TEST_F(FilePolicyRoutes, ManyBlocksAwaitRoomInTheChannel) {
    kernel_.start();
    std::string body = R"({"rules":[)";
    std::vector<EbpfCommand> want;
    for (int i = 1; i <= 300; ++i) {
        if (i > 1) body += ',';
        body += R"({"id":"f)" + std::to_string(i) + R"(","pattern":"/d/f)" + std::to_string(i) +
                R"(","action":"block","source":"c"})";
        want.push_back(EbpfCommand::BlockFile{"f" + std::to_string(i)});
    }
    body += "]}";
    want.push_back(EbpfCommand::ClearAllowedDirs{});
    want.push_back(EbpfCommand::ClearBlockedDirs{});

    // Drained slowly: a few commands at a time, until the reply is in.
    std::atomic<bool> done{false};
    std::vector<EbpfCommand> got;
    std::thread drainer([&] {
        while (!done.load()) {
            for (int i = 0; i < 5; ++i)
                if (auto c = kernel_.rx.try_receive()) got.push_back(std::move(*c));
            std::this_thread::sleep_for(200us);
        }
    });
    auto r = api_->post("/api/v1/file-access-rules", body);
    done = true;
    drainer.join();
    for (auto& c : kernel_.drain()) got.push_back(std::move(c));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(got, want);

    // Held full: the deadline passes, the change is audited and the reply says what is missing.
    r = api_->post("/api/v1/file-access-rules", body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"kernel update incomplete: 238 of 302 commands not sent"})");
    EXPECT_EQ(kernel_.drain().size(), 64u);
    EXPECT_EQ(audit_payloads(*api_).size(), 2u);
}

TEST_F(FilePolicyRoutes, AHundredThousandRulesInOneBody) {
    kernel_.start();
    // The positional form keeps 100,000 rules within the body limit.
    std::string body = R"({"rules":[)";
    for (int i = 0; i < 100000; ++i) body += i ? R"(,["","","","",null])" : R"(["","","","",null])";
    body += "]}";
    ASSERT_LT(body.size(), 2u << 20);
    auto r = api_->post("/api/v1/file-access-rules", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok","message":"100000 file access rules saved and enforced"})");
    EXPECT_EQ(kernel_.drain(), (std::vector<EbpfCommand>{EbpfCommand::ClearAllowedDirs{}, EbpfCommand::ClearBlockedDirs{}}));
    auto got = body_of(api_->get("/api/v1/file-access-rules"));
    ASSERT_EQ(got["rules"].size(), 100000u);
    EXPECT_EQ(got["rules"][99999], json::Value::parse(R"({"id":"","pattern":"","action":"","source":""})"));
}

TEST_F(FilePolicyRoutes, WithoutKernelProgramsTheRulesAreSavedAndTheDelayIsSaid) {
    auto r = api_->post("/api/v1/file-access-rules",
                        R"({"rules":[{"id":"a","pattern":"/x/.env","action":"block","source":"custom"}]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok","message":"1 file access rules saved and enforced"})");
    EXPECT_TRUE(cap_->contains("File access rules saved — kernel programs not running; applied at next start"));
    EXPECT_EQ(audit_payloads(*api_).size(), 1u);
}

TEST_F(FilePolicyRoutes, UnreadableRulesFilesAreKeptAndLinksReplaced) {
    kernel_.start();
    const std::string garbage(10u << 20, '\x01');
    write_file(rules_file(), garbage);
    EXPECT_EQ(api_->get("/api/v1/file-access-rules").body, R"({"rules":[]})");
    const char* one = R"({"rules":[{"id":"a","pattern":"/x/f","action":"block","source":"c","description":"d\n\"q\""}]})";
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", one).status, 200u);
    EXPECT_EQ(read_file(etc() / "file-access-rules.json.bak"), garbage);
    auto kept = cap_->find("file-access-rules.json unreadable — kept as file-access-rules.json.bak");
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(body_of(api_->get("/api/v1/file-access-rules")),
              json::Value::parse(R"({"rules":[{"id":"a","pattern":"/x/f","action":"block","source":"c","description":"d\n\"q\""}]})"));

    // A link at the path is replaced; what it pointed at is untouched.
    const fs::path target = root_->path() / "elsewhere.json";
    write_file(target, "keep");
    fs::remove(rules_file());
    fs::create_symlink(target, rules_file());
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", "{\"rules\":[]}").status, 200u);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(fs::is_symlink(rules_file()));
    EXPECT_EQ(read_file(rules_file()), "[]");
}

TEST_F(FilePolicyRoutes, AHandEditAfterTheRouteWroteIsStillKept) {
    kernel_.start();
    const char* one = R"({"rules":[{"id":"a","pattern":"/x/f","action":"block","source":"c"}]})";
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", one).status, 200u);
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", one).status, 200u);
    EXPECT_FALSE(fs::exists(etc() / "file-access-rules.json.bak"));

    // Written in place, as an editor may: same inode, other size.
    const std::string edited = "[{\"id\": \"a\", oops";
    {
        std::ofstream out(rules_file(), std::ios::binary | std::ios::trunc);
        out << edited;
    }
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", one).status, 200u);
    EXPECT_EQ(read_file(etc() / "file-access-rules.json.bak"), edited);
    EXPECT_EQ(cap_->find("file-access-rules.json unreadable — kept as file-access-rules.json.bak").size(), 1u);
}

TEST_F(FilePolicyRoutes, UnwritableRulesDirectoryPushesAndAuditsNothing) {
    kernel_.start();
    break_etc();
    auto r = api_->post("/api/v1/file-access-rules",
                        R"({"rules":[{"id":"a","pattern":"~/.ssh/*","action":"block","source":"custom"}]})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("write failed: ")) << r.body;
    EXPECT_TRUE(cap_->contains("Failed to write file access rules"));
    EXPECT_TRUE(kernel_.drain().empty());
    EXPECT_TRUE(api_->audit_entries().empty());
}

TEST_F(FilePolicyRoutes, TheWrittenFileSeedsTheLoaderWithTheSameRules) {
    kernel_.start();
    const fs::path dir = root_->path() / "srv/private";
    fs::create_directories(dir);
    json::Value body = json::Value::parse(R"({"rules":[
        {"id":"s","pattern":"~/.ssh/*","action":"block","source":"custom"},
        {"id":"d","pattern":"","action":"block","source":"custom","description":"[dir-block]"}]})");
    body["rules"][1]["pattern"] = dir.string() + "/*";
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", json::dump(body)).status, 200u);

    auto kernel = FakeKernel::standard();
    auto object = fake_backend(kernel)->open("x");
    ASSERT_TRUE(object);
    ASSERT_TRUE((*object)->load({}, {}));
    ebpf_loader::load_file_access_rules(**object);
    for (const char* name : {"id_rsa", "known_hosts", "authorized_keys"})
        EXPECT_TRUE(kernel->value_of("blocked_files", ebpf_loader::make_file_key(name))) << name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(kernel->value_of("blocked_dir_inodes",
                                 ebpf_loader::make_inode_key(st.st_ino, ebpf_loader::kernel_device(st.st_dev))));
    EXPECT_EQ(identity::parse_file_access_rules(read_file(rules_file()))->size(), 2u);
}

TEST_F(FilePolicyRoutes, ConcurrentWritersLeaveWholeFiles) {
    const std::string one = R"({"rules":[{"id":"a","pattern":"/x/a","action":"block","source":"c"}]})";
    const std::string three = R"({"rules":[{"id":"a","pattern":"/x/a","action":"block","source":"c"},)"
                              R"({"id":"b","pattern":"/x/b","action":"block","source":"c"},)"
                              R"({"id":"c","pattern":"/x/c","action":"block","source":"c"}]})";
    ASSERT_EQ(api_->post("/api/v1/file-access-rules", one).status, 200u);
    write_file(config_file(), "[cloud_sync]\nsync_interval_secs = 120\n");
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto n = body_of(api_->get("/api/v1/file-access-rules"))["rules"].size();
            if (n != 1 && n != 3) ++bad_reads;
            auto cfg = config::DaemonConfig::parse(read_file(config_file()));
            if (!cfg || cfg->cloud_sync.sync_interval_secs != 120) ++bad_reads;
        }
    });
    auto writer = [&](const std::string& rules, const char* action) {
        for (int i = 0; i < 15; ++i) {
            EXPECT_EQ(api_->post("/api/v1/file-access-rules", rules).status, 200u);
            EXPECT_EQ(api_->post("/api/v1/enforcement", std::string(R"({"default_action":")") + action + "\"}").status, 200u);
        }
    };
    std::thread a(writer, one, "alert"), b(writer, three, "block");
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(audit_payloads(*api_).size(), 31u);
}

TEST(RuleDirectory, TrailingStarsThenSlashesAndTheRootKept) {
    TempRoot root;
    fs::create_directories(root.path() / "home/bob/src");
    const std::string home = (root.path() / "home").string();
    struct Case {
        const char* pattern;
        std::string dir;
    } cases[] = {
        {"/opt/data//*/*", "/opt/data"}, {"/srv/a/*", "/srv/a"}, {"/srv/a/", "/srv/a"}, {"/srv/a", "/srv/a"},
        {"/srv/a*", "/srv/a*"},          {"/", "/"},             {"/*", "/"},           {"//*", "/"}, {"/a/*/", "/a/*"},
        {"~/src/*", home + "/bob/src"},  {"~/none/*", home + "/none"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::routes::rule_directory(c.pattern), c.dir) << c.pattern;
}

TEST(FileAccessRulesText, TheLayoutOfTheTwoSpaceDump) {
    using identity::FileAccessRule;
    const FileAccessRule tricky{"q\"b\\s/", "~/a\nb\tc\x01\x1f\x7f", "block", "é ✓ 𝄞", std::string("[dir-block] \r\b\f")};
    auto one = api::routes::file_access_rules_text({tricky});
    ASSERT_TRUE(one);
    EXPECT_EQ(*one,
              "[\n  {\n    \"id\": \"q\\\"b\\\\s/\",\n    \"pattern\": \"~/a\\nb\\tc\\u0001\\u001f\x7f\",\n"
              "    \"action\": \"block\",\n    \"source\": \"é ✓ 𝄞\",\n"
              "    \"description\": \"[dir-block] \\r\\b\\f\"\n  }\n]");

    // Every list as the JSON value's own dump lays it out.
    const std::vector<std::vector<FileAccessRule>> lists = {
        {},
        {{"", "", "", "", std::nullopt}},
        {{"a", "/x", "allow", "c", std::nullopt}, tricky, {"b", "/y", "block", "c", std::string()}},
    };
    for (const auto& rules : lists) {
        json::Value v = json::Value::array();
        for (const auto& r : rules) {
            json::Value o = json::Value::object();
            o["id"] = r.id;
            o["pattern"] = r.pattern;
            o["action"] = r.action;
            o["source"] = r.source;
            if (r.description) o["description"] = *r.description;
            v.push_back(std::move(o));
        }
        auto text = api::routes::file_access_rules_text(rules);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, v.dump(2)) << rules.size();
    }

    // A text that is not UTF-8 is refused with the byte it stops at.
    auto bad = api::routes::file_access_rules_text({{"a", "/ok", "block", "c", std::string("x\xff")}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
}

// ---------------------------------------------------------------------------------------------
// Gateway agents

TEST_F(FilePolicyRoutes, GatewayAgentsPerHome) {
    TempDir bin("hv-empty-path");
    EnvGuard path("PATH", bin.path().string());
    EXPECT_EQ(api_->get("/api/v1/gateway/agents").body, R"({"agents":[],"gateway_url":"http://127.0.0.1:7710/v1"})");
    fs::create_directories(root_->path() / "home/alice/.claude");
    fs::create_directories(root_->path() / "home/bob/.claude");
    auto r = api_->get("/api/v1/gateway/agents");
    EXPECT_EQ(r.status, 200u);
    const std::string claude = R"({"agent":"claude","found":true,"configured":false,"method":"not_configured","detail":"Not configured"})";
    EXPECT_EQ(r.body, R"({"agents":[)" + claude + "," + claude + R"(],"gateway_url":"http://127.0.0.1:7710/v1"})");
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST_F(FilePolicyRoutes, ReadOnlyTokenReadsEveryRouteAndChangesNothing) {
    kernel_.start();
    struct Route {
        const char* method;
        const char* path;
        const char* body;
    } routes[] = {
        {"GET", "/api/v1/policy/quick-rules", ""},
        {"GET", "/api/v1/enforcement", ""},
        {"GET", "/api/v1/file-access-rules", ""},
        {"GET", "/api/v1/gateway/agents", ""},
        {"GET", "/api/v1/compliance/soc2", ""},
        {"GET", "/api/v1/compliance/nist", ""},
        {"POST", "/api/v1/policy/quick-action", R"({"action":"block","target":"evil.example","scope":"domain"})"},
        {"POST", "/api/v1/enforcement", R"({"default_action":"block"})"},
        {"POST", "/api/v1/file-access-rules", R"({"rules":[{"id":"a","pattern":"~/.ssh/*","action":"block","source":"c"}]})"},
    };
    for (const auto& rt : routes) {
        SCOPED_TRACE(std::string(rt.method) + " " + rt.path);
        auto r = api_->call(rt.method, rt.path, rt.body, true, &api_->read_only);
        if (std::string_view(rt.method) == "GET") {
            EXPECT_EQ(r.status, 200u);
        } else {
            EXPECT_EQ(r.status, 403u);
            EXPECT_EQ(r.body, "This token is read-only; a full-scope token is required to modify policy");
        }
        Headers h;
        if (*rt.body) h.emplace_back("Content-Type", "application/json");
        auto anonymous = http_request(api_->port, rt.method, rt.path, h, rt.body);
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 401u);
    }
    EXPECT_FALSE(fs::exists(rules_file()));
    EXPECT_FALSE(fs::exists(quick_file()));
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(api_->audit_entries().empty());
    EXPECT_TRUE(kernel_.drain().empty());
    EXPECT_TRUE(denied_domains().empty());
}

}  // namespace
}  // namespace hv::test
