#pragma once
// The one piece of state the desktop backend keeps for the life of the program.
#include <mutex>
#include <optional>
#include <string>

namespace hv::app {

// The operator's sign-in record; to the page it is {"email", "user_id", "id_token"}.
struct AuthData {
    std::optional<std::string> email;
    std::optional<std::string> user_id;
    std::optional<std::string> id_token;
};

// Created empty at start-up and shared by every command body. The record and the lock that
// guards it are one object: callers go through with_auth().
class AppState {
public:
    template <class F>
    decltype(auto) with_auth(F&& f) {
        std::lock_guard lock(mutex_);
        return f(auth_);
    }

private:
    std::mutex mutex_;
    AuthData auth_;
};

}  // namespace hv::app
