#include "platform/desktop/keychain.hpp"

#include <libsecret/secret.h>

namespace velmora {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

std::string take_error(GError* error, std::string_view what) {
    std::string message = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    return message;
}

}  // namespace

Result<std::optional<std::string>> Keychain::get(std::string_view name) const {
    const std::string n(name);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                "username", n.c_str(), nullptr);
    if (error) return fail(take_error(error, "The keychain could not be read"));
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
}

Result<void> Keychain::set(std::string_view name, std::string_view secret) const {
    const std::string n(name);
    const std::string s(secret);
    const std::string label = service_ + ": " + n;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(),
                                                   nullptr, &error, "service", service_.c_str(), "username",
                                                   n.c_str(), nullptr);
    if (error || !ok) return fail(take_error(error, "The keychain refused to store a secret"));
    return {};
}

Result<bool> Keychain::remove(std::string_view name) const {
    const std::string n(name);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "username", n.c_str(),
                               nullptr);
    if (error) return fail(take_error(error, "The keychain could not remove a secret"));
    return removed != FALSE;
}

}  // namespace velmora
