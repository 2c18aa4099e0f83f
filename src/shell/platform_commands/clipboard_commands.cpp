#include "shell/platform_commands/clipboard_commands.hpp"

#include "platform/desktop/clipboard.hpp"

namespace velmora {

namespace {

Task<Result<Json>> read_text_command(Clipboard* clipboard) {
    auto text = co_await clipboard->read_text();
    if (!text) co_return fail(std::move(text.error()));
    co_return Json(std::move(*text));
}

Task<Result<Json>> write_text_command(Clipboard* clipboard, std::shared_ptr<CommandCall> call) {
    auto done = co_await clipboard->set_text(call->text("text"));
    if (!done) co_return fail(std::move(done.error()));
    co_return Json();
}

}  // namespace

void add_clipboard_commands(CommandTable& table, Clipboard& clipboard) {
    using A = ArgType;
    table.add_async("read_text", {}, [c = &clipboard](std::shared_ptr<CommandCall>) { return read_text_command(c); });
    table.add_async("write_text", {{"text", A::Text}}, [c = &clipboard](std::shared_ptr<CommandCall> call) {
        return write_text_command(c, std::move(call));
    });
}

}  // namespace velmora
