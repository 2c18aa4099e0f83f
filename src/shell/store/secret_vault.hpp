#pragma once
// Where the store keeps its secrets: the desktop keychain, behind a two-operation interface so
// that tests can put a refusing or unreachable keychain in its place. In the store file each
// secret is replaced by a four-character marker.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/keychain.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

// NUL, "k", "c", NUL: no text a user types, so a marker is never mistaken for a real value.
inline constexpr std::string_view kVaultMarker{"\0kc\0", 4};
inline constexpr std::string_view kKeychainService = "ai-velmora-os";
// Longer texts are stored in pieces; some secret services refuse or mangle large secrets.
inline constexpr size_t kKeychainEntryLimit = 1000;

bool is_vault_marker(const Json& value);
// Everything but null, the marker and the empty text goes to the keychain (false, 0, [] and {}
// included).
bool needs_vaulting(const Json& value);
// The top-level store keys whose whole value is a secret. The secrets inside "settings" are
// found by the file layer.
bool is_secret_key(std::string_view key);

class SecretVault {
public:
    virtual ~SecretVault() = default;
    // The text stored under name, nullopt when there is none; an error when the keychain
    // cannot be reached.
    virtual Result<std::optional<std::string>> get(const std::string& name) = 0;
    // After success, get(name) answers exactly this text.
    virtual Result<void> set(const std::string& name, const std::string& text) = 0;
};

// The desktop keychain under one service name. A text of more than 1000 bytes is kept as
// pieces of at most 1000 characters named "<name>#0", "<name>#1", ...; writing a value
// removes what is left of the previous one, so a secret that grows or shrinks reads back
// exactly. Every call blocks on D-Bus.
class KeychainVault : public SecretVault {
public:
    explicit KeychainVault(std::string service = std::string(kKeychainService));

    Result<std::optional<std::string>> get(const std::string& name) override;
    Result<void> set(const std::string& name, const std::string& text) override;

private:
    Result<void> remove_pieces_from(const std::string& name, size_t first);

    Keychain keychain_;
};

}  // namespace velmora
