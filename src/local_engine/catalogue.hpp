#pragma once
// The catalogue of local models: its JSON text read into entries, and the catalogue offered
// when no usable catalogue file exists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One model that may be downloaded and run.
struct LocalModel {
    std::string id;    // ASCII letters, digits, "-" and "_": it names the model's files
    std::string name;
    std::string desc;
    uint64_t size = 0;  // bytes
    uint64_t min_ram_gb = 0;
    std::string url;     // https
    std::string sha256;  // 64 hex digits, either case

    bool operator==(const LocalModel&) const = default;
};

// The entries of a catalogue text: {"version": 1, "models": [...]}. Never fails: a text that is
// not valid (not JSON, a wrong type, a number that is not a plain non-negative integer, null in
// a field, a known key twice in one object, a version other than 1) gives no entry at all, and
// an entry with an unusable id, address, digest or a size of 0 is dropped alone.
std::vector<LocalModel> parse_local_manifest(std::string_view text);

}  // namespace velmora
