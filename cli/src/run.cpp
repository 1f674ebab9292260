#include "run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kRootDaemonCa = "/var/lib/halvorin/spiffe-ca/spiffe-ca.pem";
constexpr std::string_view kUserCaLeaf = ".config/halvorin/spiffe-ca/spiffe-ca.pem";
constexpr std::string_view kTmpCa = "/tmp/halvorin/spiffe-ca/spiffe-ca.pem";
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
constexpr const char* kCaVariables[] = {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};

// Only a certificate that no other user could have put or changed there is trusted: a regular
// file owned by root or by us, not writable by group or others.
bool trusted_ca(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<void> cmd_run(const std::vector<std::string>& command) {
    if (command.empty()) return fail("Usage: hv run <command> [args...]");
    const std::string proxy = "http://hvpid-" + std::to_string(::getpid()) + ":zq@127.0.0.1:7710";
    const char* home = std::getenv("HOME");
    std::string second;
    if (home != nullptr && utf8::is_valid(home)) {
        second = std::string(home);
        if (!second.empty() && second.back() != '/') second += '/';
        second += kUserCaLeaf;
    } else {
        second = paths::sys(kTmpCa).string();
    }
    const std::string candidates[] = {paths::sys(kRootDaemonCa).string(), second};
    const std::string* ca = nullptr;
    for (const auto& c : candidates)
        if (trusted_ca(c)) {
            ca = &c;
            break;
        }
    if (ca == nullptr) {
        std::fprintf(stderr, "hv run: Halvorin CA not found (is the daemon running?). Looked in:\n  %s\n  %s\n",
                     candidates[0].c_str(), candidates[1].c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    const std::string ca_text = utf8::sanitize(*ca);
    std::printf("hv run: launching '%s' with Halvorin prompt capture (proxy 127.0.0.1:7710, CA %s)\n",
                command[0].c_str(), ca_text.c_str());
    std::fflush(stdout);
    for (const char* v : kProxyVariables) ::setenv(v, proxy.c_str(), 1);
    for (const char* v : kCaVariables) ::setenv(v, ca_text.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return fail("failed to exec '" + command[0] + "': " + Error::os(errno).message());
}

}  // namespace hv::cli
