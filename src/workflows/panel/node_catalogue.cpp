#include "workflows/panel/node_catalogue.hpp"

#include <string>

#include "workflows/nodes/node_table.hpp"

namespace velmora {

namespace {

std::string text(std::string_view s) { return std::string(s); }

Json choices_json(std::span<const ParamChoice> choices) {
    Json list = Json::array();
    for (const ParamChoice& c : choices) list.push_back(Json{{"value", text(c.value)}, {"label", text(c.label)}});
    return list;
}

Json field_json(const ParamField& f) {
    Json out{{"name", text(f.name)}, {"label", text(f.label)}, {"kind", text(param_kind_name(f.kind))},
             {"help", text(f.help)}};
    if (!f.choices.empty()) out["choices"] = choices_json(f.choices);
    return out;
}

Json param_json(const NodeParam& p) {
    Json out{{"name", text(p.name)}, {"label", text(p.label)}, {"kind", text(param_kind_name(p.kind))},
             {"help", text(p.help)}};
    // The table's defaults are literals of this file, checked by its test; a broken one is left out.
    if (!p.default_json.empty())
        if (auto value = parse_json(p.default_json)) out["default"] = std::move(*value);
    if (!p.choices.empty()) out["choices"] = choices_json(p.choices);
    if (!p.fields.empty()) {
        Json fields = Json::array();
        for (const ParamField& f : p.fields) fields.push_back(field_json(f));
        out["fields"] = std::move(fields);
    }
    if (!p.add_label.empty()) out["addLabel"] = text(p.add_label);
    if (!p.shown_when.empty()) out["shownWhen"] = text(p.shown_when);
    return out;
}

}  // namespace

Json node_catalogue() {
    Json types = Json::array();
    for (const NodeTypeRow& row : node_table()) {
        Json params = Json::array();
        for (const NodeParam& p : row.params) params.push_back(param_json(p));
        types.push_back(Json{{"type", text(row.type)},
                             {"label", text(row.label)},
                             {"group", text(row.group)},
                             {"description", text(row.description)},
                             {"params", std::move(params)}});
    }
    return types;
}

void add_workflow_commands(CommandTable& t) {
    t.add_sync("workflow_node_types", {}, [](CommandCall&) -> Result<Json> {
        static const Json catalogue = node_catalogue();
        return catalogue;
    });
}

}  // namespace velmora
