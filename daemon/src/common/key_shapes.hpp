#pragma once
// The expressions that recognise credentials by their shape: provider key formats, tokens,
// private-key blocks and `key = "value"` assignments. The file secret detector scans files with
// them and the masking function hides what they find in log texts; both read them from here so
// the two never drift apart. Rows whose expression has a group name the secret with group 1,
// the others with the whole match.
#include <string_view>

namespace hv::key_shapes {

struct Shape {
    std::string_view label;
    std::string_view pattern;
};

inline constexpr std::string_view kAwsAccessKey = R"(AKIA[0-9A-Z]{16})";
inline constexpr std::string_view kAwsSecretKey =
    R"re((?i)(?:aws_secret_access_key|AWS_SECRET_ACCESS_KEY)\s*[=:]\s*['"]?([0-9a-zA-Z/+=]{40})['"]?)re";
inline constexpr std::string_view kGitHubToken = R"(gh[pousr]_[A-Za-z0-9_]{36,})";
inline constexpr std::string_view kOpenAiKey = R"(sk-[A-Za-z0-9]{20,})";
inline constexpr std::string_view kAnthropicKey = R"(sk-ant-[A-Za-z0-9\-_]{40,})";
inline constexpr std::string_view kGcpServiceAccount = R"re("type"\s*:\s*"service_account")re";
inline constexpr std::string_view kSlackToken = R"(xox[baprs]-[0-9]{10,}-[0-9A-Za-z\-]{10,})";
inline constexpr std::string_view kPrivateKey = R"(-----BEGIN\s+(?:(?:RSA|EC|OPENSSH)\s+)?PRIVATE\s+KEY-----)";
inline constexpr std::string_view kGenericApiKey =
    R"re((?i)(?:api[_-]?key|apikey)\s*[=:]\s*['"]([A-Za-z0-9_\-]{20,})['"])re";
inline constexpr std::string_view kGenericSecret = R"re((?i)(?:secret|token)\s*[=:]\s*['"]([A-Za-z0-9_\-]{20,})['"])re";
inline constexpr std::string_view kPassword = R"re((?i)(?:password|passwd|pwd)\s*[=:]\s*['"]([^'"]{8,})['"])re";

// Every shape, in the detector's row order.
inline constexpr Shape kAll[] = {
    {"aws_access_key", kAwsAccessKey},     {"aws_secret_key", kAwsSecretKey},
    {"github_token", kGitHubToken},        {"openai_key", kOpenAiKey},
    {"anthropic_key", kAnthropicKey},      {"gcp_service_acct", kGcpServiceAccount},
    {"slack_token", kSlackToken},          {"private_key", kPrivateKey},
    {"generic_api_key", kGenericApiKey},   {"generic_secret", kGenericSecret},
    {"password", kPassword},
};

}  // namespace hv::key_shapes
