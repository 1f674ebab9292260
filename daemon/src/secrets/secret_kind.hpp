#pragma once
// The kinds of secret the detector names and the rotation tracker keeps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

namespace hv::secrets {

enum class SecretKind : std::uint8_t {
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
inline constexpr std::size_t kSecretKindCount = 11;

// "AwsAccessKey": logs and report texts.
std::string_view debug_name(SecretKind kind);
// "aws_access_key": wherever a kind is serialised.
std::string_view json_name(SecretKind kind);
// "AWS Access Key": what the operator sees.
std::string_view display_name(SecretKind kind);

}  // namespace hv::secrets

template <>
struct hv::json::Enum<hv::secrets::SecretKind> {
    static constexpr std::array<std::string_view, hv::secrets::kSecretKindCount> names = {
        "aws_access_key", "aws_secret_key",  "git_hub_token",   "open_ai_key", "anthropic_key", "gcp_service_account",
        "slack_token",    "private_key",     "generic_api_key", "generic_secret", "password"};
};
