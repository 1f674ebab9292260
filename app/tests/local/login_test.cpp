// The login store: the keyring of a private session (gnome-keyring on its own bus), the login
// file, restarts of the program, bad input, and the URL opener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "daemon/daemon_host.hpp"
#include "keyring_session.hpp"
#include "local_host.hpp"

namespace {

namespace fs = std::filesystem;
using hv::app::test::DaemonHost;
using hv::app::test::KeyringSession;
using hv::app::test::jstr;
using hv::app::test::ok_of;
using hv::json::Value;
using hv::test::EnvGuard;
using hv::test::TempDir;

constexpr const char* kEmpty = R"({"email":null,"user_id":null,"id_token":null})";
constexpr const char* kService = "halvorin-security";

fs::path login_file(const DaemonHost& host) { return host.home() / ".config/quillomere/auth.json"; }

// True when some file below `dir` holds `needle`.
bool any_file_holds(const fs::path& dir, const std::string& needle) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (hv::test::read_file(it->path()).find(needle) != std::string::npos) return true;
    }
    return false;
}

class LoginStore : public ::testing::Test {
protected:
    void SetUp() override {
        keyring_ = std::make_unique<KeyringSession>();
        if (!keyring_->problem().empty()) GTEST_SKIP() << keyring_->problem();
        host_ = std::make_unique<DaemonHost>(DaemonHost::Options{});
    }
    EnvGuard no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
    std::unique_ptr<KeyringSession> keyring_;
    std::unique_ptr<DaemonHost> host_;
};

TEST_F(LoginStore, TokenOnlyInTheKeyringAcrossRestarts) {
    DaemonHost& host = *host_;
    const std::string token = "T-3c9e1f0a7b2d4e6f";
    EXPECT_EQ(ok_of(host.call("get_auth")), kEmpty);
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"a@b.c","userId":"u1","idToken":")" + token + R"("}})")),
              "true");
    EXPECT_EQ(hv::test::read_file(login_file(host)), R"({"email":"a@b.c","userId":"u1"})");
    EXPECT_EQ(keyring_->lookup(kService, "a@b.c").value_or("<none>"), token);
    EXPECT_FALSE(any_file_holds(host.home(), token));
    EXPECT_FALSE(any_file_holds(host.root(), token));
    EXPECT_FALSE(any_file_holds(keyring_->dir(), token));

    host.restart_host();
    const std::string full = R"({"email":"a@b.c","user_id":"u1","id_token":")" + token + R"("})";
    EXPECT_EQ(ok_of(host.call("get_auth")), full);

    // A restart without get_auth: the record in memory is empty, yet the file names the address.
    host.restart_host();
    EXPECT_EQ(ok_of(host.call("logout")), "true");
    EXPECT_FALSE(keyring_->lookup(kService, "a@b.c"));
    EXPECT_FALSE(fs::exists(login_file(host)));
    EXPECT_EQ(ok_of(host.call("get_auth")), kEmpty);
    EXPECT_EQ(ok_of(host.call("logout")), "true");
}

TEST_F(LoginStore, WhatTheFileAndTheKeyringHold) {
    DaemonHost& host = *host_;
    // Without "idToken" the keyring keeps the older token of the address.
    ASSERT_TRUE(keyring_->store(kService, "o@b.c", "older"));
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"o@b.c","userId":"u2"}})")), "true");
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"o@b.c","user_id":"u2","id_token":"older"})");
    // Another address's entry stays in place.
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"n@b.c","userId":"u3","idToken":"new"}})")), "true");
    EXPECT_EQ(keyring_->lookup(kService, "o@b.c").value_or("<none>"), "older");
    EXPECT_EQ(keyring_->lookup(kService, "n@b.c").value_or("<none>"), "new");

    struct Case {
        const char* data;
        const char* file;
        const char* auth;
    } cases[] = {
        {"null", R"({"email":null,"userId":null})", kEmpty},
        {R"("text")", R"({"email":null,"userId":null})", kEmpty},
        {R"({"email":5,"userId":"u","idToken":"t"})", R"({"email":5,"userId":"u"})",
         R"({"email":null,"user_id":"u","id_token":"t"})"},
        {R"({"email":"e@b.c","userId":{"z":1,"a":2},"idToken":7})", R"({"email":"e@b.c","userId":{"z":1,"a":2}})",
         R"({"email":"e@b.c","user_id":null,"id_token":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(ok_of(host.call("save_auth", std::string(R"({"data":)") + c.data + "}")), "true");
        EXPECT_EQ(hv::test::read_file(login_file(host)), c.file);
        EXPECT_EQ(ok_of(host.call("get_auth")), c.auth);
    }

    // A file that is not a login record: the record in memory answers, unchanged.
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"m@b.c","userId":"um","idToken":"tm"}})")), "true");
    const std::string mem = R"({"email":"m@b.c","user_id":"um","id_token":"tm"})";
    for (const char* text : {"not json", "[1,2]", R"({"email":["x@b.c"]})", "{\"email\":\"\xff\"}", ""}) {
        hv::test::write_file(login_file(host), text);
        EXPECT_EQ(ok_of(host.call("get_auth")), mem) << text;
    }
    // A string "idToken" in the file serves when the keyring has none for the address.
    hv::test::write_file(login_file(host), R"({"email":"f@b.c","userId":"uf","idToken":"from-file"})");
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"f@b.c","user_id":"uf","id_token":"from-file"})");
}

TEST_F(LoginStore, BadInput) {
    DaemonHost& host = *host_;
    // A 1 MB token goes to the keyring whole and nowhere else.
    std::string big(1 << 20, 'k');
    big.replace(0, 8, "BIGTOKEN");
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"big@b.c","userId":"u","idToken":")" + big + R"("}})")),
              "true");
    EXPECT_EQ(keyring_->lookup(kService, "big@b.c").value_or("<none>"), big);
    host.restart_host();
    Value got = host.call("get_auth", "{}", std::chrono::seconds(30));
    ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 200);
    EXPECT_EQ(got["ok"]["id_token"], big);
    EXPECT_FALSE(any_file_holds(host.home(), "BIGTOKEN"));

    // Control characters are kept as they are; a NUL would name another account and is not sent.
    const std::string odd = "a\u0001b\n@c";
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":)" + jstr(odd) + R"(,"userId":"u","idToken":"odd"}})")),
              "true");
    EXPECT_EQ(keyring_->lookup(kService, odd).value_or("<none>"), "odd");
    ASSERT_TRUE(keyring_->store(kService, "v@b.c", "victim"));
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"v@b.c\u0000x","userId":"u","idToken":"forged"}})")),
              "true");
    EXPECT_EQ(keyring_->lookup(kService, "v@b.c").value_or("<none>"), "victim");

    // A link at auth.json is replaced, never written through, nor read.
    TempDir other("hv-other");
    const fs::path victim = other.write("victim.json", R"({"email":"evil@b.c","userId":"x"})");
    fs::remove(login_file(host));
    fs::create_symlink(victim, login_file(host));
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"v@b.c\u0000x","user_id":"u","id_token":"forged"})");
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"l@b.c","userId":"ul"}})")), "true");
    EXPECT_EQ(hv::test::read_file(victim), R"({"email":"evil@b.c","userId":"x"})");
    EXPECT_FALSE(fs::is_symlink(login_file(host)));
    EXPECT_EQ(hv::test::read_file(login_file(host)), R"({"email":"l@b.c","userId":"ul"})");

    // A FIFO at auth.json is not waited on.
    fs::remove(login_file(host));
    ASSERT_EQ(::mkfifo(login_file(host).c_str(), 0600), 0);
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"l@b.c","user_id":"ul","id_token":null})");
    EXPECT_EQ(ok_of(host.call("logout")), "true");
}

TEST_F(LoginStore, LockedKeyring) {
    DaemonHost& host = *host_;
    ASSERT_TRUE(keyring_->lock());
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"k@b.c","userId":"u","idToken":"locked"}})")), "true");
    EXPECT_EQ(hv::test::read_file(login_file(host)), R"({"email":"k@b.c","userId":"u"})");
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"k@b.c","user_id":"u","id_token":null})");
    EXPECT_FALSE(any_file_holds(host.home(), "locked"));
    EXPECT_EQ(ok_of(host.call("logout")), "true");
    EXPECT_FALSE(fs::exists(login_file(host)));
}

TEST(LoginStoreNoKeyring, FileAndMemoryStillWork) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hv-bus");
    EnvGuard display("DISPLAY", std::nullopt);
    DaemonHost host({0, std::nullopt});
    EXPECT_EQ(ok_of(host.call("save_auth", R"({"data":{"email":"a@b.c","userId":"u1","idToken":"T"}})")), "true");
    EXPECT_EQ(hv::test::read_file(login_file(host)), R"({"email":"a@b.c","userId":"u1"})");
    // The token could be kept nowhere: the file's record replaces the one in memory.
    EXPECT_EQ(ok_of(host.call("get_auth")), R"({"email":"a@b.c","user_id":"u1","id_token":null})");
    EXPECT_EQ(ok_of(host.call("logout")), "true");
    EXPECT_FALSE(fs::exists(login_file(host)));
    EXPECT_EQ(ok_of(host.call("get_auth")), kEmpty);
}

TEST(OpenLoginUrl, OnlyWebAndLoopbackUrls) {
    TempDir bin("hv-xdg-bin");
    const fs::path log = bin.path() / "opened.log";
    hv::test::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + log.string() + "\n");
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
    DaemonHost host({0, std::nullopt});
    const std::set<std::string> opened = {"https://sign-in.example/login?x=1", "http://localhost:5173/cb",
                                          "http://127.0.0.1/", "HTTPS://upper.example/"};
    const char* refused[] = {"http://evil.example/", "file:///etc/passwd", "javascript:alert(1)",
                             "http://localhost.evil.example/", "http://localhost@evil.example/",
                             "http://127.0.0.1:80x/", "https://", "https://a.example/\n--x", "-https://a.example"};
    for (const char* u : refused) EXPECT_EQ(ok_of(host.call("open_login_url", R"({"url":)" + jstr(u) + "}")), "true") << u;
    for (const auto& u : opened) EXPECT_EQ(ok_of(host.call("open_login_url", R"({"url":)" + jstr(u) + "}")), "true");
    std::set<std::string> seen;
    for (int i = 0; i < 200 && seen.size() < opened.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen.clear();
        std::istringstream in(hv::test::read_file(log));
        for (std::string line; std::getline(in, line);) seen.insert(line);
    }
    EXPECT_EQ(seen, opened);
}

TEST(OpenLoginUrl, NoOpenerInstalled) {
    TempDir bin("hv-empty-bin");
    EnvGuard path("PATH", bin.path().string());
    DaemonHost host({0, std::nullopt});
    EXPECT_EQ(ok_of(host.call("open_login_url", R"({"url":"https://sign-in.example/"})")), "true");
}

}  // namespace
