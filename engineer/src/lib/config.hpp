#pragma once
// The agent's settings for one turn, and the error every tool returns.
#include <memory>
#include <string>
#include <string_view>

#include "daemon/client.hpp"

namespace hv::engineer {

inline constexpr std::string_view kDefaultLlamaUrl = "http://127.0.0.1:8081/v1";
inline constexpr std::string_view kDefaultModel = "qwen2.5-3b-instruct";
// Stands for "no key": servers without key checks accept any bearer text.
inline constexpr std::string_view kDefaultLlamaKey = "sk-none";
inline constexpr std::string_view kDefaultSecurityUrl = "http://127.0.0.1:8080/v1";
inline constexpr std::string_view kDefaultSecurityModel = "zysec-7b";

struct EngineerConfig {
    std::string llama_url;
    std::string model;
    std::string llama_key;
    std::string security_url;
    std::string security_model;
    std::shared_ptr<const Daemon> daemon;
    bool allow_writes = false;

    // A variable that is set (even to "") is used as it is; unset or not UTF-8 gives the default.
    // The daemon client takes the read-only token unless writes are allowed.
    static EngineerConfig from_env(bool allow_writes) { return from_env(allow_writes, Daemon::Options{}); }
    static EngineerConfig from_env(bool allow_writes, Daemon::Options daemon_options);
};

// A tool's failure: one message. Displayed as the message; its debug form is ToolErr("...").
class ToolErr {
public:
    explicit ToolErr(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string debug() const;

private:
    std::string message_;
};

}  // namespace hv::engineer
