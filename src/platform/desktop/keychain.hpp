#pragma once
// The desktop keychain (the freedesktop Secret Service, through libsecret). Every call blocks
// on D-Bus: call it from the blocking pool or a dedicated thread, never the GTK thread.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora {

class Keychain {
public:
    explicit Keychain(std::string service) : service_(std::move(service)) {}

    // The secret stored under name, nullopt when there is none.
    Result<std::optional<std::string>> get(std::string_view name) const;
    Result<void> set(std::string_view name, std::string_view secret) const;
    // Removing an entry that does not exist succeeds. True when an entry was removed, so a
    // caller clearing a run of entries needs no read to learn where the run ends.
    Result<bool> remove(std::string_view name) const;

    const std::string& service() const { return service_; }

private:
    std::string service_;
};

}  // namespace velmora
