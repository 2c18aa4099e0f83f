// The joined catalogue as each provider's request and the cloud's tool list carry it: golden
// dumps of the whole list, and the conversion of each kind of definition.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/openai_compat.hpp"
#include "support/golden.hpp"
#include "tools/catalogue/remote_tools.hpp"
#include "tools/catalogue/tool_catalogues.hpp"

namespace velmora {
namespace {

Json parse(std::string_view text) { return parse_json(text).value(); }

ProviderParams params_for(std::string provider, std::string model) {
    ProviderParams p;
    p.provider = std::move(provider);
    p.model = std::move(model);
    p.maxTokens = 4096;
    return p;
}

Json openai_tools(const Json& definitions, const char* provider = "openai") {
    return openai_compat_body(params_for(provider, "gpt-4.1"), Json::array(), definitions, "").value("tools", Json());
}

Json anthropic_tools(const Json& definitions) {
    return anthropic_body(params_for("claude", "claude-haiku-4-5"), Json::array(), definitions, "")
        .value("tools", Json());
}

std::vector<std::string> names_at(const Json& list, const char* pointer) {
    std::vector<std::string> names;
    for (const Json& entry : list) names.push_back(entry.at(Json::json_pointer(pointer)).get<std::string>());
    return names;
}

struct Format {
    const char* golden;
    Json (*convert)(const Json&);
    const char* name_pointer;
};

// A changed text, order or schema must show up in review as a change of these files
// (VELMORA_UPDATE_GOLDEN=1 rewrites them).
TEST(ToolCatalogueFormats, JoinedCatalogueMatchesTheGoldenDumpOfEachFormat) {
    const Json joined = joined_tool_definitions(Json::array());
    std::vector<std::string> want;
    for (const Json& d : joined) want.push_back(d["name"].get<std::string>());
    for (const Format& f : std::initializer_list<Format>{
             {"openai_functions.json", [](const Json& d) { return openai_tools(d); }, "/function/name"},
             {"anthropic_tools.json", [](const Json& d) { return anthropic_tools(d); }, "/name"},
             {"cloud_tools.json", [](const Json& d) { return remote_tool_list(d); }, "/name"},
         }) {
        const Json converted = f.convert(joined);
        ASSERT_TRUE(converted.is_array()) << f.golden;
        EXPECT_EQ(names_at(converted, f.name_pointer), want) << f.golden;  // unique and in order, as joined
        EXPECT_TRUE(testing::matches_golden(std::string("tests/tools/catalogue/golden/") + f.golden,
                                            dump_json(converted, 2) + "\n"));
    }
}

// The local engine is offered its twelve tools, in the catalogue's order.
TEST(ToolCatalogueFormats, LocalEngineGetsItsOwnToolsInCatalogueOrder) {
    const Json local = openai_tools(joined_tool_definitions(Json::array()), "local");
    EXPECT_EQ(names_at(local, "/function/name"),
              (std::vector<std::string>{"read_page", "click", "fill", "navigate", "run_command", "read_disk_file",
                                        "write_disk_file", "list_directory", "launch_app", "focus_window",
                                        "list_windows", "screenshot_desktop"}));
    const Json all = openai_tools(joined_tool_definitions(Json::array()));
    for (const Json& offered : local) {
        bool same = false;
        for (const Json& full : all) same = same || dump_json(full) == dump_json(offered);
        EXPECT_TRUE(same) << offered["function"]["name"];
    }
}

TEST(ToolCatalogueFormats, ConversionOfEachKindOfDefinition) {
    struct Case {
        const char* definition;
        const char* openai;     // the "function" member
        const char* anthropic;  // the tool
        const char* cloud;      // the entry; "skipped" when it is left out
    };
    const char* nested = R"({"type":"object","properties":{"steps":{"type":"array","items":{"type":"object",)"
                         R"("properties":{"text":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}},)"
                         R"("required":["text"]}}},"required":["steps"]})";
    const std::string nested_def = std::string(R"({"name":"plan","description":"d","parameters":)") + nested + "}";
    const std::string nested_openai = std::string(R"({"name":"plan","description":"d","parameters":)") + nested + "}";
    const std::string nested_anthropic = std::string(R"({"name":"plan","description":"d","input_schema":)") + nested + "}";
    const std::string nested_cloud = std::string(R"({"name":"plan","description":"d","input_schema":)") + nested + "}";
    for (auto [definition, openai, anthropic, cloud] : std::initializer_list<Case>{
             // nested objects and arrays go through unchanged, member order kept
             {nested_def.c_str(), nested_openai.c_str(), nested_anthropic.c_str(), nested_cloud.c_str()},
             // a tool without arguments
             {R"({"name":"go_back","description":"Back","parameters":{"type":"object","properties":{},"required":[]}})",
              R"({"name":"go_back","description":"Back","parameters":{"type":"object","properties":{},"required":[]}})",
              R"({"name":"go_back","description":"Back","input_schema":{"type":"object","properties":{},"required":[]}})",
              R"({"name":"go_back","description":"Back","input_schema":{"type":"object","properties":{},"required":[]}})"},
             // an empty parameters object stays empty
             {R"({"name":"e","description":"","parameters":{}})",
              R"({"name":"e","description":"","parameters":{}})",
              R"({"name":"e","description":"","input_schema":{}})",
              R"({"name":"e","description":"","input_schema":{}})"},
             // no parameters: null for OpenAI, left out for Anthropic, the bare object type for the cloud
             {R"({"name":"p","description":"x"})",
              R"({"name":"p","description":"x","parameters":null})",
              R"({"name":"p","description":"x"})",
              R"({"name":"p","description":"x","input_schema":{"type":"object"}})"},
             // parameters null are kept as null
             {R"({"name":"n","description":"x","parameters":null})",
              R"({"name":"n","description":"x","parameters":null})",
              R"({"name":"n","description":"x","input_schema":null})",
              R"({"name":"n","description":"x","input_schema":null})"},
             // a description that is not a text
             {R"({"name":"q","description":7,"parameters":{"type":"object"}})",
              R"({"name":"q","description":7,"parameters":{"type":"object"}})",
              R"({"name":"q","description":7,"input_schema":{"type":"object"}})",
              R"({"name":"q","description":"","input_schema":{"type":"object"}})"},
             // a name that is not a text: the cloud's list leaves it out
             {R"({"name":3,"description":"x","parameters":{}})",
              R"({"name":3,"description":"x","parameters":{}})",
              R"({"name":3,"description":"x","input_schema":{}})",
              "skipped"},
         }) {
        const Json list = Json::array({parse(definition)});
        EXPECT_EQ(dump_json(openai_tools(list)[0]["function"]), openai) << definition;
        EXPECT_EQ(dump_json(anthropic_tools(list)[0]), anthropic) << definition;
        const Json remote = remote_tool_list(list);
        if (std::string_view(cloud) == "skipped")
            EXPECT_TRUE(remote.empty()) << definition;
        else
            EXPECT_EQ(dump_json(remote), std::string("[") + cloud + "]") << definition;
    }
}

TEST(ToolCatalogueFormats, AnEmptyListOffersNoTools) {
    EXPECT_TRUE(openai_tools(Json::array()).is_null());
    EXPECT_FALSE(openai_compat_body(params_for("openai", "m"), Json::array(), Json::array(), "").contains("tool_choice"));
    EXPECT_TRUE(anthropic_tools(Json::array()).is_null());
    EXPECT_EQ(dump_json(remote_tool_list(Json::array())), "[]");
}

}  // namespace
}  // namespace velmora
