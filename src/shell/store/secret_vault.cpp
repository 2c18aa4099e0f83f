#include "shell/store/secret_vault.hpp"

#include <vector>

namespace velmora {

namespace {

std::string piece_name(const std::string& name, size_t n) { return name + "#" + std::to_string(n); }

// Cuts UTF-8 text into pieces of at most `chars` whole characters.
std::vector<std::string_view> split_characters(std::string_view text, size_t chars) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (!starts_character) continue;
        if (count == chars) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            count = 0;
        }
        ++count;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

bool is_vault_marker(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == kVaultMarker;
}

bool needs_vaulting(const Json& value) {
    if (value.is_null() || is_vault_marker(value)) return false;
    return !(value.is_string() && value.get_ref<const std::string&>().empty());
}

bool is_secret_key(std::string_view key) {
    return key == "googleAuth" || key == "chatgptAuth" || key == "cloudSession" || key == "workflowCredentials" ||
           key.starts_with("mcpAuth:");
}

KeychainVault::KeychainVault(std::string service) : keychain_(std::move(service)) {}

Result<std::optional<std::string>> KeychainVault::get(const std::string& name) {
    auto whole = keychain_.get(name);
    if (!whole) return fail(whole.error());
    if (*whole) return whole;
    std::string joined;
    size_t n = 0;
    for (;; ++n) {
        auto piece = keychain_.get(piece_name(name, n));
        if (!piece) return fail(piece.error());
        if (!*piece) break;
        joined += **piece;
    }
    if (n == 0) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(joined));
}

Result<void> KeychainVault::set(const std::string& name, const std::string& text) {
    if (text.size() <= kKeychainEntryLimit) {
        if (auto r = keychain_.set(name, text); !r) return r;
        // Pieces of an earlier, longer value would never be read again; clear them anyway.
        return remove_pieces_from(name, 0);
    }
    const auto pieces = split_characters(text, kKeychainEntryLimit);
    for (size_t n = 0; n < pieces.size(); ++n) {
        if (auto r = keychain_.set(piece_name(name, n), pieces[n]); !r) return r;
    }
    // The whole entry is read before the pieces, and pieces are read until the first missing
    // one: both must go, or the earlier value would be read back.
    if (auto r = keychain_.remove(name); !r) return fail(r.error());
    return remove_pieces_from(name, pieces.size());
}

Result<void> KeychainVault::remove_pieces_from(const std::string& name, size_t first) {
    // Pieces are read until the first missing one, so the run ends at the first piece that was
    // not there to remove.
    for (size_t n = first;; ++n) {
        auto removed = keychain_.remove(piece_name(name, n));
        if (!removed) return fail(removed.error());
        if (!*removed) return {};
    }
}

}  // namespace velmora
