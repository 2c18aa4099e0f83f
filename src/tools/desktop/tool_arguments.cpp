#include "tools/desktop/tool_arguments.hpp"
#include "util/js_string.hpp"

namespace velmora::desktop_tools {

namespace {

std::string text_of(const Json& value) { return is_falsy(value) ? std::string() : json_to_js_string(value); }

}  // namespace

std::string text_argument(const Json& args, std::string_view key) {
    const Json* v = json_member(args, key);
    return v ? text_of(*v) : std::string();
}

std::vector<std::string> text_list_argument(const Json& args, std::string_view key) {
    std::vector<std::string> out;
    const Json* v = json_member(args, key);
    if (!v || !v->is_array()) return out;
    for (const auto& el : *v) out.push_back(text_of(el));
    return out;
}

std::optional<uint64_t> count_argument(const Json& args, std::string_view key) {
    const Json* v = json_member(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

std::optional<std::string> string_argument(const Json& args, std::string_view key) {
    return json_string_member(args, key);
}

}  // namespace velmora::desktop_tools
