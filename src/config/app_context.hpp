#pragma once
// The application's fixed identity: names, version, identifier, the policy of its pages and its
// window icon. Built once at start-up and read-only afterwards.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

struct AppContext {
    std::string product_name;
    std::string version;
    SemVer semver;
    std::string identifier;  // names the per-user data folder
    std::string package_name;
    std::string authors;
    std::string description;
    std::array<uint8_t, 32 * 32 * 4> window_icon{};  // RGBA, rows from the top
};

inline constexpr std::string_view kProductName = "AI Velmora";
inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kIdentifier = "com.tarnwicksystems.zezovoverar";

// The policy sent with every HTML file of the UI root.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; font-src 'self' data:; media-src 'self' blob: data:; "
    "connect-src 'self' https: http: ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// False when the text is not a semantic version (major.minor.patch[-pre][+build]).
bool parse_semver(std::string_view text, SemVer& out);

// Throws std::runtime_error when the built-in version text does not parse.
AppContext generate_context();

}  // namespace velmora
