#include "lib/config.hpp"

#include <cstdlib>

#include "common/utf8.hpp"
#include "lib/literal.hpp"

namespace hv::engineer {
namespace {

std::string setting(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::is_valid(v)) return std::string(fallback);
    return v;
}

}  // namespace

EngineerConfig EngineerConfig::from_env(bool allow_writes, Daemon::Options daemon_options) {
    EngineerConfig c;
    c.llama_url = setting("HV_LLAMA_URL", kDefaultLlamaUrl);
    c.model = setting("HV_ENGINEER_MODEL", kDefaultModel);
    c.llama_key = setting("HV_LLAMA_KEY", kDefaultLlamaKey);
    c.security_url = setting("HV_SECURITY_URL", kDefaultSecurityUrl);
    c.security_model = setting("HV_SECURITY_MODEL", kDefaultSecurityModel);
    c.daemon = std::make_shared<const Daemon>(Daemon::from_env_scoped(!allow_writes, daemon_options));
    c.allow_writes = allow_writes;
    return c;
}

std::string ToolErr::debug() const { return "ToolErr(" + debug_literal(message_) + ")"; }

}  // namespace hv::engineer
