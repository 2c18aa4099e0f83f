#include "shell/platform_commands/app_info_commands.hpp"

#include "config/app_context.hpp"

namespace velmora {

void add_app_info_commands(CommandTable& table) {
    const auto constant = [&table](const char* name, std::string_view value) {
        table.add_sync(name, {}, [text = std::string(value)](CommandCall&) -> Result<Json> { return Json(text); });
    };
    constant("name", kProductName);
    constant("version", kVersion);
    constant("identifier", kIdentifier);
    constant("webshell_version", kVersion);
}

}  // namespace velmora
