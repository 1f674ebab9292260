// `hv sandbox` and `hv run`: the real binary starting real children on a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "sandbox.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "support/users.hpp"

namespace hv::test {
namespace {

// A temporary root (its tmp sticky and open to all, like /tmp) and a home with secrets in it.
struct SandboxLab {
    TempDir dir{"hv-sandbox"};
    fs::path root = dir / "root";
    fs::path home = dir / "home";
    SandboxLab() {
        fs::create_directories(root / "tmp");
        ::chmod((root / "tmp").c_str(), 01777);
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(home / ".aws/credentials");
        write_file(home / ".aws/credentials/default", "aws-secret\n");
        write_file(home / ".env", "SECRET=1\n");
        write_file(home / "site.pem", "pem-secret\n");
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {"HALVORIN_TEST_ROOT=" + root.string(), "HOME=" + home.string()});
        return more;
    }
    ProgramResult sandbox(const std::vector<std::string>& cmd, std::vector<std::string> more_env = {},
                          const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> words = prefix;
        for (const char* w : {"sandbox", "--"}) words.push_back(w);
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(prefix.size()), hv_binary().string());
        words.insert(words.end(), cmd.begin(), cmd.end());
        return run_program(words, env(std::move(more_env)));
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "tmp"))
            if (e.path().filename() != ".halvorin-denied") names.push_back(e.path().filename().string());
        return names;
    }
};

// What a child inside the sandbox can get at: the hidden files, their mounts and /proc.
const std::string kProbe =
    "cat \"$HOME/.env\" /etc/shadow \"$HOME/site.pem\"; ls -A \"$HOME/.aws/credentials\"; "
    "(echo x > \"$HOME/.env\") 2>/dev/null || echo read-only; "
    "umount \"$HOME/.env\" 2>/dev/null && echo unmounted; "
    "for p in /proc/[0-9]*/root\"$HOME/.env\"; do cat \"$p\" 2>/dev/null; done; "
    "[ $$ != 1 ] && echo not-pid-1; echo done";

void expect_hidden(const ProgramResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read-only\nnot-pid-1\ndone\n");
    EXPECT_TRUE(r.err.starts_with("[halvorin] sandbox active \u2014 sh\n[halvorin] deny_read: 15 path(s)\n")) << r.err;
}

TEST(Sandbox, HidesTheDenyListFromTheChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox as root needs root";
    SandboxLab lab;
    auto r = lab.sandbox({"sh", "-c", kProbe}, {}, {});
    expect_hidden(r);
    EXPECT_EQ(lab.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(read_file(lab.home / ".env"), "SECRET=1\n");
    EXPECT_EQ(read_file(lab.root / "tmp/.halvorin-denied"), "");

    auto plain = lab.sandbox({"cat", (lab.home / ".env").string(), "/etc/shadow"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "");
}

TEST(Sandbox, HidesTheDenyListFromAnUnprivilegedUser) {
    ThrowawayUser user;
    if (!user.ok()) GTEST_SKIP() << user.why_not();
    const std::string as_user = "--reuid=" + std::to_string(user.uid());
    const std::vector<std::string> drop = {"/usr/bin/setpriv", as_user, "--regid=" + std::to_string(user.gid()),
                                           "--clear-groups", "--"};
    auto probe = run_program({drop[0], drop[1], drop[2], drop[3], drop[4], "unshare", "--user", "--map-root-user",
                              "--mount", "true"});
    if (probe.status != 0) GTEST_SKIP() << "this machine refuses unprivileged user namespaces: " << probe.err;
    SandboxLab lab;
    for (const auto& p : fs::recursive_directory_iterator(lab.home))
        ASSERT_EQ(::lchown(p.path().c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chown(lab.home.c_str(), user.uid(), user.gid()), 0);
    ::chmod((lab.home / ".env").c_str(), 0600);
    auto r = lab.sandbox({"sh", "-c", kProbe}, {}, drop);
    expect_hidden(r);
    EXPECT_EQ(lab.leftovers(), std::vector<std::string>{});
}

// The capabilities that reach around a bind mount or into the kernel, by number.
const std::vector<std::pair<int, std::string>> kDroppedCaps = {
    {2, "cap_dac_read_search"}, {16, "cap_sys_module"}, {17, "cap_sys_rawio"}, {19, "cap_sys_ptrace"},
    {21, "cap_sys_admin"},      {22, "cap_sys_boot"},   {27, "cap_mknod"},     {34, "cap_syslog"},
    {38, "cap_perfmon"},        {39, "cap_bpf"}};

// The sets of /proc/self/status ("CapEff" and the rest) that hold one of kDroppedCaps.
std::vector<std::string> sets_holding_dropped_caps(const std::string& status) {
    std::vector<std::string> found;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Cap")) continue;
        const auto colon = line.find(':');
        const uint64_t mask = std::stoull(line.substr(colon + 1), nullptr, 16);
        for (const auto& [bit, name] : kDroppedCaps)
            if (mask & (uint64_t{1} << bit)) found.push_back(line.substr(0, colon) + " " + name);
    }
    return found;
}

// Hosts hardened by systemd's tmp.mount or CIS rules mount /tmp as a nosuid,nodev tmpfs: the
// lab's tmp becomes one, in a mount namespace of the test's own, and the sandbox still hides
// what it must, for root and for nobody, and a root agent keeps none of the dangerous capabilities.
TEST(Sandbox, HidesOnAHardenedTmpAndDropsTheKernelCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the hardened tmp";
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const bool have_capsh = fs::exists("/usr/sbin/capsh");
    for (const bool as_root : {true, false}) {
        const std::string who = as_root ? "root" : "nobody";
        if (!as_root) {
            auto probe = run_program({nobody[0], nobody[1], nobody[2], nobody[3], nobody[4], "unshare", "--user",
                                      "--map-root-user", "--mount", "true"});
            if (probe.status != 0) {
                std::cerr << "skipping nobody: no unprivileged user namespaces: " << probe.err;
                continue;
            }
        }
        SandboxLab lab;
        std::vector<std::string> prefix = {
            "/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o nosuid,nodev,strictatime,mode=1777 hv-hardened-tmp \"$0\" && exec \"$@\"",
            (lab.root / "tmp").string()};
        if (!as_root) prefix.insert(prefix.end(), nobody.begin(), nobody.end());

        auto hidden = lab.sandbox({"cat", "/etc/passwd", (lab.home / ".env").string()}, {}, prefix);
        EXPECT_EQ(hidden.status, 0) << who << ": " << hidden.err;
        EXPECT_EQ(hidden.out, "") << who;
        EXPECT_EQ(hidden.err, "[halvorin] sandbox active \u2014 cat\n[halvorin] deny_read: 15 path(s)\n") << who;

        auto status = lab.sandbox({"cat", "/proc/self/status"}, {}, prefix);
        ASSERT_EQ(status.status, 0) << who << ": " << status.err;
        EXPECT_EQ(sets_holding_dropped_caps(status.out), std::vector<std::string>{}) << who;
        if (have_capsh) {
            auto shown = lab.sandbox({"/usr/sbin/capsh", "--print"}, {}, prefix);
            ASSERT_EQ(shown.status, 0) << who << ": " << shown.err;
            const auto from = shown.out.find("Bounding set =");
            ASSERT_NE(from, std::string::npos) << shown.out;
            const std::string bounding = shown.out.substr(from, shown.out.find('\n', from) - from) + ",";
            std::vector<std::string> kept;
            for (const auto& [bit, name] : kDroppedCaps)
                if (bounding.find(name + ",") != std::string::npos) kept.push_back(name);
            EXPECT_EQ(kept, std::vector<std::string>{}) << who << ": " << bounding;
        }
    }
}

TEST(Sandbox, ArgumentsReachTheProgramUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SandboxLab lab;
    auto r = lab.sandbox({"printf", "<%s>\\n", "", "it's", "a b", "\u00fcber", "$(touch x)", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<>\n<it's>\n<a b>\n<\u00fcber>\n<$(touch x)>\n<-x>\n");
    EXPECT_EQ(lab.sandbox({"sh", "-c", "exit 7"}).status, 7);
    auto missing = lab.sandbox({"/nonexistent/agent"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(lab.leftovers(), std::vector<std::string>{});
}

TEST(Sandbox, SignalsEndTheCommandAsOutside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SandboxLab lab;
    // A PID 1 would ignore both and carry on.
    for (auto [signal, status] : {std::pair{"TERM", 143}, std::pair{"INT", 130}}) {
        auto r = lab.sandbox({"sh", "-c", std::string("kill -") + signal + " $$; echo survived"});
        EXPECT_EQ(r.status, status) << signal;
        EXPECT_EQ(r.out, "") << signal;
    }
}

TEST(Sandbox, APathThatCannotBeHiddenStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SandboxLab lab;
    TempDir fake;
    write_file(fake / "mount", "#!/bin/sh\nexit 32\n");
    ::chmod((fake / "mount").c_str(), 0755);
    write_file(lab.root / "etc/halvorin/sandbox.toml", "[sandbox]\ndeny_read = [\n  \"" + (lab.home / ".env").string() + "\"\n]\n");
    auto r = lab.sandbox({"echo", "started"}, {"PATH=" + fake.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[halvorin] sandbox active \u2014 echo\n[halvorin] deny_read: 1 path(s)\n[halvorin] cannot hide " +
                         (lab.home / ".env").string() + " \u2014 not starting echo\n");
    EXPECT_EQ(lab.leftovers(), std::vector<std::string>{});
}

TEST(Sandbox, AnUntrustedMarkerIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"with content", [](const fs::path& m) { write_file(m, "planted\n"); }},
        {"a link", [](const fs::path& m) {
             write_file(m.string() + "-target", "planted\n");
             fs::create_symlink(m.string() + "-target", m);
         }},
        {"writable by others", [](const fs::path& m) {
             write_file(m, "");
             ::chmod(m.c_str(), 0666);
         }},
        {"another user's", [](const fs::path& m) {
             write_file(m, "");
             ::chown(m.c_str(), 65534, 65534);
         }},
    };
    for (const auto& c : cases) {
        SandboxLab lab;
        const fs::path marker = lab.root / "tmp/.halvorin-denied";
        c.make(marker);
        auto r = lab.sandbox({"sh", "-c", "cat \"$HOME/.env\"; echo x > \"$HOME/.env\" 2>/dev/null || echo read-only"});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.out, "read-only\n") << c.name;
        EXPECT_EQ(read_file(lab.home / ".env"), "SECRET=1\n") << c.name;
        auto left = lab.leftovers();
        std::erase(left, ".halvorin-denied-target");
        EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
        EXPECT_EQ(fs::is_symlink(marker) ? read_file(marker.string() + "-target") : read_file(marker),
                  c.name == "with content" || c.name == "a link" ? "planted\n" : "")
            << c.name;
    }
}

TEST(Sandbox, UnreadableConfigurationsGiveTheDefaults) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one line", "[sandbox]\ndeny_read = [\"a\", \"b\"]\n"},
        {"binary", "deny_read = [\n  \"\xff\xfe\"\n]\n"},
        {"huge", "deny_read = [\n" + std::string(17u << 20, ' ') + "\n  \"a\"\n]\n"},
    };
    for (const auto& [name, text] : cases) {
        SandboxLab lab;
        write_file(lab.root / "etc/halvorin/sandbox.toml", text);
        auto r = lab.sandbox({"true"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "[halvorin] sandbox active \u2014 true\n[halvorin] deny_read: 15 path(s)\n") << name;
    }
}

TEST(Sandbox, CtrlCEndsTheCommandAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (run_program({"/usr/bin/tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
    SandboxLab lab;
    const std::string server = "hvsbx" + std::to_string(::getpid());
    const fs::path status = lab.dir / "status";
    const std::string line = "HALVORIN_TEST_ROOT=" + lab.root.string() + " " + hv_binary().string() +
                             " sandbox -- sleep 171; echo $? > " + status.string();
    ASSERT_EQ(run_program({"/usr/bin/tmux", "-L", server, "new-session", "-d", "-s", "s", line}).status, 0);
    // Wait until the sleep runs inside the sandbox, then press Ctrl-C.
    bool sleeping = false;
    for (int i = 0; i < 100 && !sleeping; ++i) {
        sleeping = run_command("ps -eo args | grep -qx 'sleep 171'").status == 0;
        if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(sleeping);
    ASSERT_EQ(run_program({"/usr/bin/tmux", "-L", server, "send-keys", "-t", "s", "C-c"}).status, 0);
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        got = read_file(status);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run_program({"/usr/bin/tmux", "-L", server, "kill-server"});
    EXPECT_EQ(got, "130\n");
    EXPECT_EQ(lab.leftovers(), std::vector<std::string>{});
}

TEST(DenyList, LineReader) {
    using hv::cli::parse_deny_list;
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {hv::cli::sandbox_config_text("hv setup"), hv::cli::default_deny_list()},
        {"deny_read = [\"a\", \"b\"]\n", {}},
        {"deny_read = [\"a\"\n  \"b\",\n]\n  \"c\"\n", {"b"}},
        {"x\r\n  deny_read=[  \r\n \"a\\\"b\" ,\r\n  one\"quote\n  ]  \r\n\"z\"\n", {"a\\"}},
        {"[other]\ndeny_read [\n\"x\"\n\"y\"", {"x", "y"}},
        {"\u3000deny_read = [\n\u3000\"\u00e9\"\u3000\n\u3000]\u3000\n\"no\"\n", {"\u00e9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_deny_list(c.text), c.entries) << c.text;
}

TEST(ShellEscape, Words) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a-b/c.d", "a-b/c.d"},
        {"k=v@h:1,2_x", "k=v@h:1,2_x"},
        {"\u00fcber\u65e5\u672c\u0663", "\u00fcber\u65e5\u672c\u0663"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"$(x)", "'$(x)'"},
        {"price\u20ac", "'price\u20ac'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(hv::cli::shell_escape(word), quoted) << word;
}

// `hv run` with a CA certificate in the home's per-user place, or none.
struct RunLab {
    TempDir dir{"hv-run"};
    fs::path root = dir / "root";
    fs::path user_ca = dir / ".config/halvorin/spiffe-ca/spiffe-ca.pem";
    fs::path root_ca = root / "var/lib/halvorin/spiffe-ca/spiffe-ca.pem";
    ProgramResult run(std::vector<std::string> words, std::vector<std::string> env = {}) const {
        words.insert(words.begin(), {hv_binary().string(), "run"});
        env.insert(env.begin(), {"HALVORIN_TEST_ROOT=" + root.string(), "HOME=" + dir.path().string()});
        return run_program(words, env);
    }
    std::string launching(const std::string& command, const fs::path& ca) const {
        return "hv run: launching '" + command + "' with Halvorin prompt capture (proxy 127.0.0.1:7710, CA " +
               ca.string() + ")\n";
    }
};

TEST(Run, LaunchesWithItsOwnPidInTheProxyUser) {
    RunLab lab;
    write_file(lab.user_ca, "pem");
    ::chmod(lab.user_ca.c_str(), 0644);
    auto r = lab.run({"sh", "-c", "echo $$ $HTTPS_PROXY"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = lab.launching("sh", lab.user_ca);
    ASSERT_TRUE(r.out.starts_with(first)) << r.out;
    const std::string rest = r.out.substr(first.size());
    const std::string pid = rest.substr(0, rest.find(' '));
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(rest, pid + " http://hvpid-" + pid + ":zq@127.0.0.1:7710\n");
    EXPECT_EQ(r.err, "");
}

TEST(Run, SetsTheEightVariablesAndKeepsTheRest) {
    RunLab lab;
    write_file(lab.user_ca, "pem");
    write_file(lab.root_ca, "pem");
    auto r = lab.run({"env"}, {"HTTPS_PROXY=http://old", "KEEP=me"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(lab.launching("env", lab.root_ca))) << r.out;
    std::map<std::string, std::string> vars;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_TRUE(vars["HTTPS_PROXY"].starts_with("http://hvpid-"));
    for (const char* v : {"https_proxy", "HTTP_PROXY", "http_proxy"}) EXPECT_EQ(vars[v], vars["HTTPS_PROXY"]) << v;
    for (const char* v : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"})
        EXPECT_EQ(vars[v], lab.root_ca.string()) << v;
    EXPECT_EQ(vars["KEEP"], "me");

    auto args = lab.run({"printf", "<%s>\\n", "a b", "it's", "", "--socket", "-h"});
    EXPECT_TRUE(args.out.ends_with("<a b>\n<it's>\n<>\n<--socket>\n<-h>\n")) << args.out;
}

TEST(Run, WithoutATrustedCaItStops) {
    struct Case {
        std::string name;
        std::function<void(const RunLab&)> make;
        std::vector<std::string> env;
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"none", [](const RunLab&) {}, {}},
        {"group-writable", [](const RunLab& l) { write_file(l.user_ca, "pem"), ::chmod(l.user_ca.c_str(), 0664); }, {}},
        {"a directory", [](const RunLab& l) { fs::create_directories(l.user_ca); }, {}},
        {"another user's", [](const RunLab& l) { write_file(l.user_ca, "pem"), ::chown(l.user_ca.c_str(), 65534, 65534); },
         {}, true},
        {"no home", [](const RunLab&) {}, {"HOME"}},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        RunLab lab;
        c.make(lab);
        auto r = lab.run({"sh", "-c", "echo started"}, c.env);
        const std::string second = c.env.empty() ? lab.user_ca.string() : (lab.root / "tmp/halvorin/spiffe-ca/spiffe-ca.pem").string();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "hv run: Halvorin CA not found (is the daemon running?). Looked in:\n  " + lab.root_ca.string() +
                             "\n  " + second + "\n")
            << c.name;
    }
}

TEST(Run, AProgramThatCannotStartIsAnError) {
    RunLab lab;
    write_file(lab.user_ca, "pem");
    auto r = lab.run({"/nonexistent/agent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, lab.launching("/nonexistent/agent", lab.user_ca));
    EXPECT_EQ(r.err, "Error: failed to exec '/nonexistent/agent': No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace hv::test
