#pragma once
// What the probes share: reading a JSON file given on the command line, and finding the script
// helper. Each probe that includes this is built with VELMORA_SCRIPT_HELPER, the helper of the
// build tree.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {

inline Result<Json> read_probe_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Could not open " + path + ". Check the path and that you may read it.");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!parsed) return fail(path + " is not valid JSON: " + parsed.error());
    return parsed;
}

// The helper given with --helper, else the one beside the probe, else the build tree's.
inline std::filesystem::path probe_script_helper(const std::filesystem::path& given) {
    if (!given.empty()) return given;
    const auto beside = default_script_helper_path();
    if (std::filesystem::exists(beside)) return beside;
    return VELMORA_SCRIPT_HELPER;
}

}  // namespace velmora
