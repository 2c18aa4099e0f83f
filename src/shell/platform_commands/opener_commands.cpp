#include "shell/platform_commands/opener_commands.hpp"

#include <fmt/format.h>

#include "config/url_scope.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/log.hpp"

namespace velmora {

namespace {

const Json* entry_url(const Json& entry) {
    const Json* url = entry.is_object() ? json_member(entry, "url") : nullptr;
    return url && url->is_string() ? url : nullptr;
}

bool any_glob_matches(const std::vector<Json>& entries, std::string_view url) {
    for (const auto& e : entries)
        if (const Json* pattern = entry_url(e); pattern && wildcard_match(pattern->get<std::string>(), url)) return true;
    return false;
}

bool opener_scope_admits(const CommandCall& call, std::string_view url) {
    const bool allowed = any_glob_matches(call.scope.allow, url) || any_glob_matches(call.plugin_scope.allow, url);
    const bool denied = any_glob_matches(call.scope.deny, url) || any_glob_matches(call.plugin_scope.deny, url);
    return allowed && !denied;
}

}  // namespace

Result<Json> open_url_in_scope(Opener& opener, const CommandCall& call) {
    const std::string url = call.text("url");
    const auto with = call.opt_text("with");
    if (with || !opener_scope_admits(call, url))
        return fail(fmt::format("Not allowed to open url {}{}", url, with ? " with " + *with : std::string()));
    if (auto r = opener.open_uri(url); !r) {
        log_event("opener", "the desktop could not open an address: {}", r.error());
        return fail("No program on this computer could open that address.");
    }
    return Json();
}

void add_opener_commands(CommandTable& table, Opener& opener) {
    using A = ArgType;
    table.add_sync("open_url", {{"url", A::Text}, {"with", A::Text, true}},
                   [&opener](CommandCall& call) { return open_url_in_scope(opener, call); });
    table.add_sync("reveal_item_in_dir", {{"path", A::Text}}, [&opener](CommandCall& call) -> Result<Json> {
        const std::filesystem::path path = call.text("path");
        if (!path.is_absolute()) return fail("The item to show needs its full path.");
        if (auto r = opener.show_in_folder(path); !r) {
            log_event("opener", "the file manager could not show an item: {}", r.error());
            return fail("The file manager could not show that item.");
        }
        return Json();
    });
}

}  // namespace velmora
