#pragma once
// The three fixed lists that start-up hands to the kernel-event loop, in their order.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::daemon {

inline constexpr std::array<std::string_view, 20> kSensitivePaths = {
    "id_rsa", "id_ed25519", ".pem",         ".p12",     ".pfx",     ".env",          "credentials",
    "secrets", "token",     "api_key",      "passwd",   "shadow",   "/etc/sudoers",  ".aws/",
    "id_token", "access_token", "refresh_token", "keychain", "Keychain", ".ssh/",
};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrivEscCommands = {{
    {"sudo", "sudo"},
    {"su", "su"},
    {"doas", "doas"},
    {"pkexec", "pkexec"},
    {"newgrp", "newgrp"},
    {"passwd", "credential_store"},
    {"chpasswd", "credential_store"},
    {"gpasswd", "credential_store"},
}};

inline constexpr std::array<std::string_view, 16> kShellEscapePatterns = {
    "bash -i",   "bash --norc", "bash --noprofile", "sh -i",          "/bin/sh -i",       "python -c",
    "python3 -c", "perl -e",    "ruby -e",          "pty.spawn",      "os.system",        "subprocess.Popen",
    "nc -e",     "nc.traditional", "ncat",          "socat",
};

struct FixedLists {
    std::shared_ptr<const std::vector<std::string>> sensitive_paths;
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> priv_esc_commands;
    std::shared_ptr<const std::vector<std::string>> shell_escape_patterns;
};

inline FixedLists build_fixed_lists() {
    auto texts = [](const auto& a) {
        return std::make_shared<const std::vector<std::string>>(a.begin(), a.end());
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [c, k] : kPrivEscCommands) pairs.emplace_back(c, k);
    return FixedLists{texts(kSensitivePaths),
                      std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(pairs)),
                      texts(kShellEscapePatterns)};
}

}  // namespace hv::daemon
