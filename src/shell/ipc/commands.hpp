#pragma once
// The IPC command layer: the one road every page call travels.
//
// The shell hands every call a page makes to `dispatch_command`, with the label of the calling
// web view. The call is first decided by the access check (config/access_check.hpp) against the calling view's
// window and its current address as the program knows it; then the command is looked up in the
// command table, its arguments are checked against the command's declarations, and its handler
// runs: a synchronous handler on the UI thread before dispatch returns, an asynchronous one as a
// task of the runtime. The reply is the handler's JSON value, or a plain English sentence that
// rejects the page's promise.
//
// A key "plugin:<plugin>|<command>" names a platform command: after the check it goes to that
// plugin of the `PlatformCommands` with the command name alone, and its handler is handed the
// call's command scope and its plugin's scope.
//
// Refusals, in the order they are checked:
//   "Command {} not allowed by ACL"                      the caller may not call it (the whole key)
//   "plugin {} not found"                                no platform plugin of that name is built
//   "Command {} not found"                               no body is registered under that name
//                                                          (for a platform command: the command name)
//   "invalid args `{}` for command `{}`: {}"             argument, command, reason; the reason is
//   "command {} missing required key {}"                   for a missing argument, or the
//                                                          decoder's text for a wrong type
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_check.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct AppState;
class PortBrain;

enum class ArgType {
    Any,        // any JSON value, null included
    Text,       // a string
    Boolean,
    Number,     // any JSON number
    Unsigned,   // a whole number of zero or more
    Integer,    // a whole number that fits a signed 64-bit integer (tab ids)
    Array,      // an array of anything
    TextArray,  // an array of strings
    Object,
};

struct ArgSpec {
    std::string name;  // the camelCase name the page sends
    ArgType type;
    bool optional = false;  // an optional argument may be missing or null
};

// Who is calling, as the program knows it (never as the page claims).
struct CallOrigin {
    std::string label;   // the calling web view
    std::string window;  // the window that holds it
    std::string url;     // the view's current address
};

struct CommandContext;

// One call as its handler sees it: the arguments are already checked against the declarations,
// so the typed readers below cannot fail for a declared argument.
struct CommandCall {
    CommandContext& ctx;
    CallOrigin origin;
    std::string command;
    Json args;  // always an object
    // For a platform command: the scopes its grants bring, and its plugin's own.
    GrantScope scope;
    GrantScope plugin_scope;

    // The argument, or null when it is missing.
    const Json& arg(std::string_view name) const;
    std::string text(std::string_view name) const;                   // "" when missing
    std::optional<std::string> opt_text(std::string_view name) const;  // nullopt when missing or null
    bool flag(std::string_view name) const;                          // false when missing
    std::optional<uint64_t> opt_unsigned(std::string_view name) const;
    std::optional<int64_t> opt_integer(std::string_view name) const;
    std::vector<std::string> texts(std::string_view name) const;
};

using SyncHandler = std::function<Result<Json>(CommandCall&)>;
// Returns the task of the command. Write the body as a named coroutine function that takes the
// call by value: a capturing lambda coroutine keeps its captures in the lambda object, which may
// be gone before the task has finished.
using AsyncHandler = std::function<Task<Result<Json>>(std::shared_ptr<CommandCall>)>;

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
    SyncHandler sync;    // exactly one of the two is set
    AsyncHandler async;
};

class CommandTable {
public:
    void add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler);
    void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);
    const CommandSpec* find(std::string_view name) const;  // exact, case-sensitive
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandSpec, std::less<>> commands_;
};

// The platform commands by plugin name; each plugin's commands are a table of their own, looked
// up by the command name alone.
class PlatformCommands {
public:
    CommandTable& plugin(const std::string& name) { return plugins_[name]; }
    const CommandTable* find(std::string_view name) const;

private:
    std::map<std::string, CommandTable, std::less<>> plugins_;
};

// A platform command's key split after the access check: the plugin name is the text after
// "plugin:" up to the first "|", the command name the text up to a second "|" (empty without a
// "|"); the rest is ignored. Nullopt for a key that does not begin with "plugin:".
struct PluginKey {
    std::string plugin;
    std::string command;
};
std::optional<PluginKey> split_plugin_key(std::string_view key);

// Checks the page's argument object against the declarations. A non-object counts as {}.
Result<Json> decode_command_args(std::string_view command, const std::vector<ArgSpec>& specs, Json args);

// What a command may be handed besides its arguments. Lives as long as the program.
struct CommandContext {
    CommandContext(AppState& state, Runtime& runtime, const CommandTable& commands, const GrantTable& grants)
        : state(state), runtime(runtime), commands(commands), grants(grants) {}

    AppState& state;
    Runtime& runtime;
    const CommandTable& commands;
    const GrantTable& grants;
    // Registered by the setup step before the pages can call.
    PlatformCommands platform;

    // The brain's port side, registered by the setup step; null until then.
    std::shared_ptr<PortBrain> port_brain() const;
    void set_port_brain(std::shared_ptr<PortBrain> brain);

private:
    mutable std::mutex brain_mutex_;
    std::shared_ptr<PortBrain> port_brain_;
};

// Called exactly once per call, on the UI thread.
using CommandReply = std::function<void(Result<Json>)>;

// The entry point for every page call: `label` names the calling web view, `name` and `args` are
// what the page sent. Meant for the UI thread; from another thread the call is posted there.
void dispatch_command(CommandContext& ctx, const std::string& label, std::string name, Json args,
                      CommandReply reply);

}  // namespace velmora
