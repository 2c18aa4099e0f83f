// Prints what the program would make of a store file: the resolved settings or the agent
// catalogue, as JSON. Reads the file only; it never writes it and never opens the keychain.
//
//   settings-probe settings <store-file>
//   settings-probe agents <store-file>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brain/rules/agents.hpp"
#include "settings/settings.hpp"
#include "util/json.hpp"

namespace {

using velmora::Json;

// The store file keeps this in place of a secret that lives in the keychain.
constexpr std::string_view kVaultMarker{"\0kc\0", 4};

int usage() {
    std::cerr << "Usage: settings-probe settings|agents <store-file>\n"
                 "Prints the resolved settings or the agent catalogue of a store file as JSON.\n";
    return 2;
}

// Secrets are never printed: a vaulted one shows as such, any other non-empty one as hidden.
void mask(Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return;
    if (value.is_string() && value.get_ref<const std::string&>() == kVaultMarker) value = "(in keychain)";
    else value = "(hidden)";
}

void mask_secrets(Json& settings) {
    if (settings["keys"].is_object())
        for (auto& [name, value] : settings["keys"].items()) mask(value);
    for (const char* outer : {"custom", "local"}) {
        Json& obj = settings[outer];
        if (obj.is_object() && obj.contains("apiKey")) mask(obj["apiKey"]);
    }
    mask(settings["googleClientSecret"]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string_view mode = argv[1];
    if (mode != "settings" && mode != "agents") return usage();
    const std::string path = argv[2];

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << fmt::format("Could not open the store file {}. Check the path and that you may read it.\n", path);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = velmora::parse_json(text.str());
    if (!parsed) {
        std::cerr << fmt::format("The store file {} is not valid JSON: {}\n", path, parsed.error());
        return 1;
    }
    Json store = std::move(*parsed);
    if (!store.is_object()) {
        std::cerr << fmt::format("The store file {} holds no JSON object; the program starts empty with it.\n", path);
        store = Json::object();
    }

    Json out;
    if (mode == "settings") {
        out = velmora::resolve_settings(velmora::json_member_or_null(store, "settings"));
        mask_secrets(out);
    } else {
        const velmora::AgentsConfig cfg =
            velmora::agents_config_from_values(velmora::json_member_or_null(store, "settings"), velmora::json_member_or_null(store, "config"),
                                               velmora::json_member_or_null(store, "agents"), velmora::json_member_or_null(store, "sitePermissions"));
        out = velmora::agent_catalogue_to_json(cfg.agents);
    }
    std::cout << velmora::dump_json(out, 2) << '\n';
    return 0;
}
