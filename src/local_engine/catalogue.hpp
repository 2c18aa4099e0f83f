#pragma once
// The catalogue of local models offered when no usable catalogue file exists.
#include <string_view>

namespace velmora {

// Host of the model-hosting site that serves the built-in models.
inline constexpr std::string_view kModelHostingBase = "https://huggingface.co";

// Stands in for a digest this build does not know. No file hashes to it, so a download of an
// entry carrying it can never verify; the downloader refuses such entries outright.
inline constexpr std::string_view kUnknownDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

bool digest_is_known(std::string_view sha256);

// The built-in catalogue as JSON text (a version-1 catalogue with two models).
std::string_view builtin_catalogue_text();

}  // namespace velmora
