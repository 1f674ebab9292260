#pragma once
// A private session bus with gnome-keyring-daemon's Secret Service on it, its keyring files in a
// temporary directory and unlocked with a test password. Children started while the object
// lives see the bus through DBUS_SESSION_BUS_ADDRESS. Everything is stopped when it goes.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"

namespace hv::app::test {

class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Empty when the keyring is running; otherwise why it is not (for a test skip).
    const std::string& problem() const { return problem_; }
    const std::string& bus_address() const { return address_; }
    // The keyring daemon's files (to check that no secret lies there in the clear).
    const std::filesystem::path& dir() const { return dir_.path(); }

    // secret-tool lookup service {service} username {user}: the secret, or none.
    std::optional<std::string> lookup(const std::string& service, const std::string& user) const;
    // secret-tool store; true on success.
    bool store(const std::string& service, const std::string& user, const std::string& secret) const;
    // Locks the default collection (later writes fail: there is no one to ask for the password).
    bool lock() const;

private:
    std::vector<std::string> env() const;

    hv::test::TempDir dir_{"hv-keyring"};
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string address_;
    std::string problem_;
    std::unique_ptr<hv::test::EnvGuard> env_bus_;
};

}  // namespace hv::app::test
