#pragma once
// The kinds of secret the detector names and the rotation tracker keeps.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

namespace hv::secrets {

enum class SecretKind : uint8_t {
    AwsAccessKey,
    AwsSecretKey,
    GitHubToken,
    OpenAiKey,
    AnthropicKey,
    GcpServiceAccount,
    SlackToken,
    PrivateKey,
    GenericApiKey,
    GenericSecret,
    Password,
};

// "GitHubToken": the form used in log lines and report texts.
constexpr std::string_view secret_kind_display(SecretKind k) {
    constexpr std::array<std::string_view, 11> d = {"AwsAccessKey",  "AwsSecretKey", "GitHubToken", "OpenAiKey",
                                                    "AnthropicKey",  "GcpServiceAccount", "SlackToken", "PrivateKey",
                                                    "GenericApiKey", "GenericSecret", "Password"};
    return d[static_cast<std::size_t>(k)];
}

}  // namespace hv::secrets

namespace hv::json {
template <>
struct Enum<hv::secrets::SecretKind> {
    static constexpr std::array<std::string_view, 11> names = {
        "aws_access_key", "aws_secret_key",  "git_hub_token",  "open_ai_key", "anthropic_key", "gcp_service_account",
        "slack_token",    "private_key",     "generic_api_key", "generic_secret", "password"};
};
}  // namespace hv::json
