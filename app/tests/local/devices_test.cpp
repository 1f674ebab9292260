// The device registry: the device id (machine-id files through the seam, the host name in a UTS
// namespace of its own), the file's form, the revoke commands, and files that are not lists.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "common/digest.hpp"
#include "common/time.hpp"
#include "daemon/daemon_host.hpp"
#include "devices/device_store.hpp"
#include "local_host.hpp"

namespace {

namespace fs = std::filesystem;
using hv::app::test::DaemonHost;
using hv::app::test::ok_of;
using hv::json::Value;
using hv::test::EnvGuard;
using hv::test::TempDir;

fs::path device_file(const DaemonHost& host) { return host.home() / ".config/quillomere/devices.json"; }

// Runs `fn` in a forked child with a UTS namespace of its own; its exit code, or -1.
int in_own_uts(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWUTS) != 0) ::_exit(100);
        ::_exit(fn());
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

std::string id_of(const std::string& input) { return hv::digest::blake3_hex(input).substr(0, 16); }

TEST(DeviceId, HostNameAndMachineIdFiles) {
    TempDir root("hv-dev-root");
    EnvGuard r("HALVORIN_TEST_ROOT", root.path().string());
    const fs::path etc = root.path() / "etc/machine-id";
    const fs::path dbus = root.path() / "var/lib/dbus/machine-id";
    int rc = in_own_uts([&] {
        const std::string host = "hv-test-host";
        if (::sethostname(host.data(), host.size()) != 0) return 101;
        int bad = 0;
        auto expect = [&](const std::string& want, int bit) {
            const std::string got = hv::app::devices::current_device_id();
            if (got != want || !std::regex_match(got, std::regex("[0-9a-f]{16}"))) bad |= bit;
        };
        hv::test::write_file(etc, "0123abcd\n");
        expect(id_of("hv-test-host:0123abcd"), 1);
        hv::test::write_file(etc, "  0123abcd");
        expect(id_of("hv-test-host:0123abcd"), 2);
        fs::remove(etc);
        hv::test::write_file(dbus, "feed\n");
        expect(id_of("hv-test-host:feed"), 4);
        fs::remove(dbus);
        expect(id_of("hv-test-host:hv-test-host"), 8);
        // A machine-id that is not text counts as unreadable.
        hv::test::write_file(etc, "\xff\xfe");
        expect(id_of("hv-test-host:hv-test-host"), 16);
        // Systems keep /etc/machine-id as a link (to /run or /var/lib/dbus): it is read through it.
        fs::remove(etc);
        hv::test::write_file(root.path() / "run/machine-id", "cafe\n");
        fs::create_symlink(root.path() / "run/machine-id", etc);
        expect(id_of("hv-test-host:cafe"), 64);
        const std::string odd = "h\xff";
        if (::sethostname(odd.data(), odd.size()) != 0) return 102;
        if (hv::app::devices::host_name() != "h\xEF\xBF\xBD") bad |= 32;
        return bad;
    });
    if (rc == 100 || rc == 101) GTEST_SKIP() << "no UTS namespace here (needs root)";
    EXPECT_EQ(rc, 0);
}

TEST(Devices, RegisterTwiceAndTheFileForm) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    DaemonHost host({0, std::nullopt});
    EXPECT_EQ(ok_of(host.call("list_devices")), "[]");
    EXPECT_FALSE(fs::exists(device_file(host).parent_path()));

    Value first = host.call("register_device")["ok"];
    ASSERT_TRUE(first.is_object()) << first.dump();
    const std::string id = first["id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    EXPECT_EQ(id, hv::app::devices::current_device_id());
    EXPECT_EQ(first["os"], "linux");
    EXPECT_EQ(first["revoked"], false);
    EXPECT_EQ(first["first_seen"], first["last_seen"]);
    const std::regex rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    EXPECT_TRUE(std::regex_match(first["first_seen"].get<std::string>(), rfc)) << first.dump();
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "hostname", "os", "first_seen", "last_seen", "revoked"}));

    Value second = host.call("register_device")["ok"];
    EXPECT_EQ(second["id"], id);
    EXPECT_EQ(second["first_seen"], first["first_seen"]);
    auto t1 = hv::time::parse_rfc3339(first["last_seen"].get<std::string>());
    auto t2 = hv::time::parse_rfc3339(second["last_seen"].get<std::string>());
    ASSERT_TRUE(t1 && t2);
    EXPECT_GT(*t2, *t1);

    const std::string text = hv::test::read_file(device_file(host));
    const std::string want = "[\n  {\n    \"id\": \"" + id + "\",\n    \"hostname\": " + hv::json::dump(second["hostname"]) +
                             ",\n    \"os\": \"linux\",\n    \"first_seen\": \"" + first["first_seen"].get<std::string>() +
                             "\",\n    \"last_seen\": \"" + second["last_seen"].get<std::string>() +
                             "\",\n    \"revoked\": false\n  }\n]";
    EXPECT_EQ(text, want);
    EXPECT_EQ(ok_of(host.call("list_devices")), "[" + hv::json::dump(second) + "]");
}

std::string record(const std::string& id, bool revoked, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","hostname":"h","os":"linux","first_seen":"2024-01-01T00:00:00+00:00",)" +
           R"("last_seen":"2024-01-01T00:00:00+00:00","revoked":)" + (revoked ? "true" : "false") + extra + "}";
}

TEST(Devices, RevokeCommands) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    DaemonHost host({0, std::nullopt});
    // On a missing file the revoke commands write the empty list.
    EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":"nope"})")), "false");
    EXPECT_EQ(hv::test::read_file(device_file(host)), "[]");
    EXPECT_EQ(ok_of(host.call("revoke_all_other_devices")), "0");

    const std::string own = hv::app::devices::current_device_id();
    hv::test::write_file(device_file(host), "[" + record(own, false) + "," + record("aaaaaaaaaaaaaaaa", true) + "," +
                                                record("bbbbbbbbbbbbbbbb", false, R"(,"note":"x")") + "," +
                                                record("cccccccccccccccc", false) + "]");
    EXPECT_EQ(ok_of(host.call("revoke_all_other_devices")), "2");
    EXPECT_EQ(ok_of(host.call("revoke_all_other_devices")), "0");
    Value list = host.call("list_devices")["ok"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["revoked"], false);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(list[i]["revoked"], true);
    // The member of another name went with the save.
    EXPECT_EQ(hv::test::read_file(device_file(host)).find("note"), std::string::npos);

    std::string upper = own;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != own) {
        EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":")" + upper + R"("})")), "false");
    }
    EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":")" + own + R"("})")), "true");
    Value again = host.call("register_device")["ok"];
    EXPECT_EQ(again["revoked"], true);
    EXPECT_EQ(again["first_seen"], "2024-01-01T00:00:00+00:00");

    // Two records of one id: only the first is marked.
    hv::test::write_file(device_file(host), "[" + record("dddddddddddddddd", false) + "," + record("dddddddddddddddd", false) + "]");
    EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":"dddddddddddddddd"})")), "true");
    list = host.call("list_devices")["ok"];
    EXPECT_EQ(list[0]["revoked"], true);
    EXPECT_EQ(list[1]["revoked"], false);
}

// The ".corrupt-" copies beside the device file.
std::vector<fs::path> kept_aside(const fs::path& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind("devices.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
}

TEST(Devices, FilesThatAreNotListsAreKept) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    DaemonHost host({0, std::nullopt});
    const fs::path file = device_file(host);
    const std::string lacking = R"([{"id":"x","hostname":"h","os":"linux","first_seen":"a","last_seen":"b"}])";
    std::string big(10 << 20, ' ');
    big.replace(0, 1, "[");
    big.replace(big.size() - 3, 3, "1]x");
    const std::string texts[] = {lacking, "[" + record("x", false) + "] []", "{}", "\xff", big,
                                 R"([{"id":"x","id":"y","hostname":"h","os":"linux","first_seen":"a","last_seen":"b","revoked":false}])"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        fs::remove_all(file.parent_path());
        hv::test::write_file(file, text);
        EXPECT_EQ(ok_of(host.call("list_devices")), "[]");
        EXPECT_EQ(hv::test::read_file(file), text);
        Value r = host.call("register_device");
        ASSERT_TRUE(r.contains("ok"));
        auto aside = kept_aside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(hv::test::read_file(aside[0]), text);
        EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(devices\.json\.corrupt-\d+)")));
        EXPECT_EQ(host.call("list_devices")["ok"].size(), 1u);
    }
    // A valid 10 MB list is read whole.
    fs::remove_all(file.parent_path());
    std::string many = "[";
    for (int i = 0; i < 80000; ++i) many += (i ? "," : "") + record("r" + std::to_string(i), false);
    many += "]";
    ASSERT_GT(many.size(), size_t{10} << 20);
    hv::test::write_file(file, many);
    EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":"r79999"})")), "true");
    EXPECT_TRUE(kept_aside(file).empty());
    Value list = host.call("list_devices", "{}", std::chrono::seconds(30))["ok"];
    ASSERT_EQ(list.size(), 80000u);
    EXPECT_EQ(list[79999]["revoked"], true);
}

TEST(Devices, LinksAndFifosAtTheFile) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    DaemonHost host({0, std::nullopt});
    const fs::path file = device_file(host);
    TempDir other("hv-other");
    const std::string victim_text = "[" + record("eeeeeeeeeeeeeeee", false) + "]";
    const fs::path victim = other.write("victim.json", victim_text);
    fs::create_directories(file.parent_path());
    fs::create_symlink(victim, file);
    EXPECT_EQ(ok_of(host.call("list_devices")), "[]");
    EXPECT_EQ(ok_of(host.call("revoke_device", R"({"id":"eeeeeeeeeeeeeeee"})")), "false");
    EXPECT_EQ(hv::test::read_file(victim), victim_text);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(hv::test::read_file(file), "[]");
    ASSERT_EQ(kept_aside(file).size(), 1u);
    EXPECT_TRUE(fs::is_symlink(kept_aside(file)[0]));

    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(ok_of(host.call("list_devices")), "[]");
    Value r = host.call("register_device");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Devices, TmpFallbackOnlyWhenPrivate) {
    TempDir root("hv-dev-root");
    fs::create_directories(root.path() / "tmp");
    ::chmod(root.path().c_str(), 0755);
    ::chmod((root.path() / "tmp").c_str(), 01777);
    EnvGuard r("HALVORIN_TEST_ROOT", root.path().string());
    EnvGuard home("HOME", std::nullopt);
    EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
    const fs::path dir = root.path() / "tmp/quillomere";
    // A user without a password entry has no configuration directory.
    auto as_stranger = [&](const std::function<int()>& fn) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(100);
            ::_exit(fn());
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    auto path_state = [&] {
        return as_stranger([] {
            auto p = hv::app::devices::device_store_path();
            if (!p) return 0;
            return *p == fs::path(std::getenv("HALVORIN_TEST_ROOT")) / "tmp/quillomere/devices.json" ? 1 : 2;
        });
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
    EXPECT_EQ(path_state(), 1);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 54321u);
    // Not private any more: another user's, open to others, or a link.
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(path_state(), 0);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(path_state(), 0);
    fs::remove_all(dir);
    TempDir elsewhere("hv-dev-link");
    ::chown(elsewhere.path().c_str(), 54321, 54321);
    ::chmod(elsewhere.path().c_str(), 0700);
    fs::create_symlink(elsewhere.path(), dir);
    EXPECT_EQ(path_state(), 0);
}

}  // namespace
