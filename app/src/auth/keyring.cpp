#include "auth/keyring.hpp"

#include <libsecret/secret.h>

namespace hv::app::auth {

namespace {

constexpr const char* kService = "halvorin-security";

// Matched on "service" and "username" alone, whatever schema name an item was stored under.
const SecretSchema* login_schema() {
    static const SecretSchema schema = {
        "com.halvorin.Security.Login",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Attribute values and secrets go over the bus as C strings: one with a NUL inside would name
// another account (or store a shorter token), so such texts are never sent.
bool usable(std::string_view s) { return s.find('\0') == std::string_view::npos; }

}  // namespace

bool keyring_store(std::string_view email, std::string_view token) {
    if (!usable(email) || !usable(token)) return false;
    const std::string e(email), t(token);
    const std::string label = "Halvorin Security sign-in (" + e + ")";
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(login_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), t.c_str(), nullptr,
                                             &error, "service", kService, "username", e.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

std::optional<std::string> keyring_lookup(std::string_view email) {
    if (!usable(email)) return std::nullopt;
    const std::string e(email);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(login_schema(), nullptr, &error, "service", kService, "username", e.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

void keyring_clear(std::string_view email) {
    if (!usable(email)) return;
    const std::string e(email);
    GError* error = nullptr;
    secret_password_clear_sync(login_schema(), nullptr, &error, "service", kService, "username", e.c_str(), nullptr);
    if (error) g_error_free(error);
}

}  // namespace hv::app::auth
