#include "shell/ipc/commands.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "config/access_check.hpp"
#include "platform/async/ui_queue.hpp"
#include "platform/log.hpp"
#include "platform/web/view_host.hpp"
#include "shell/app_state.hpp"

namespace velmora {

namespace {

const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating-point number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "binary data";
    }
}

const char* expected_of(ArgType type) {
    switch (type) {
        case ArgType::Any: return "any value";
        case ArgType::Text: return "a string";
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::Unsigned: return "a whole number of zero or more";
        case ArgType::Integer: return "a 64-bit integer";
        case ArgType::Array: return "an array";
        case ArgType::TextArray: return "an array of strings";
        case ArgType::Object: return "an object";
    }
    return "a value";
}

std::string invalid_type(const Json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// The reason a present, non-null value does not fit the type; nullopt when it fits.
std::optional<std::string> type_mismatch(const Json& v, ArgType type) {
    switch (type) {
        case ArgType::Any: return std::nullopt;
        case ArgType::Text:
            if (v.is_string()) return std::nullopt;
            break;
        case ArgType::Boolean:
            if (v.is_boolean()) return std::nullopt;
            break;
        case ArgType::Number:
            if (v.is_number()) return std::nullopt;
            break;
        case ArgType::Unsigned:
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
            if (v.is_number_integer())
                return fmt::format("invalid value: integer {}, expected {}", v.get<int64_t>(), expected_of(type));
            break;
        case ArgType::Integer:
            if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
            if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            if (v.is_number_unsigned())
                return fmt::format("invalid value: integer {}, expected {}", v.get<uint64_t>(), expected_of(type));
            break;
        case ArgType::Array:
            if (v.is_array()) return std::nullopt;
            break;
        case ArgType::TextArray:
            if (!v.is_array()) break;
            for (size_t i = 0; i < v.size(); ++i)
                if (!v[i].is_string()) return invalid_type(v[i], "a string") + fmt::format(" at index {}", i);
            return std::nullopt;
        case ArgType::Object:
            if (v.is_object()) return std::nullopt;
            break;
    }
    return invalid_type(v, expected_of(type));
}

Result<Json> run_sync(const CommandSpec& spec, CommandCall& call) {
    try {
        return spec.sync(call);
    } catch (const std::exception& e) {
        log_event("ipc", "command {} failed: {}", spec.name, e.what());
    } catch (...) {
        log_event("ipc", "command {} failed with an unknown error", spec.name);
    }
    return fail(fmt::format("The command {} failed unexpectedly.", spec.name));
}

Task<void> run_async_command(AsyncHandler handler, std::shared_ptr<CommandCall> call, CommandReply reply) {
    Result<Json> result = fail(fmt::format("The command {} failed unexpectedly.", call->command));
    try {
        result = co_await handler(call);
    } catch (const std::exception& e) {
        log_event("ipc", "command {} failed: {}", call->command, e.what());
    } catch (...) {
        log_event("ipc", "command {} failed with an unknown error", call->command);
    }
    call->ctx.state.ui.post(
        [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
}

// A granted platform command that is not built answers the page; the log says so once a key,
// so a page that keeps calling it does not fill the log.
void log_unhandled_platform_command(const std::string& key) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    std::lock_guard lock(mutex);
    if (logged.insert(key).second) log_event("ipc", "unhandled platform command {}", key);
}

}  // namespace

const Json& CommandCall::arg(std::string_view name) const {
    static const Json null_value;
    const Json* v = json_member(args, name);
    return v ? *v : null_value;
}

std::string CommandCall::text(std::string_view name) const {
    const Json& v = arg(name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> CommandCall::opt_text(std::string_view name) const {
    const Json& v = arg(name);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

bool CommandCall::flag(std::string_view name) const {
    const Json& v = arg(name);
    return v.is_boolean() && v.get<bool>();
}

std::optional<uint64_t> CommandCall::opt_unsigned(std::string_view name) const {
    const Json& v = arg(name);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<int64_t> CommandCall::opt_integer(std::string_view name) const {
    const Json& v = arg(name);
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::vector<std::string> CommandCall::texts(std::string_view name) const {
    std::vector<std::string> out;
    const Json& v = arg(name);
    if (!v.is_array()) return out;
    for (const auto& item : v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

void CommandTable::add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler) {
    auto key = name;
    commands_.insert_or_assign(std::move(key), CommandSpec{std::move(name), std::move(args), std::move(handler), {}});
}

void CommandTable::add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
    auto key = name;
    commands_.insert_or_assign(std::move(key), CommandSpec{std::move(name), std::move(args), {}, std::move(handler)});
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    const auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, spec] : commands_) out.push_back(name);
    return out;
}

Result<Json> decode_command_args(std::string_view command, const std::vector<ArgSpec>& specs, Json args) {
    Json decoded = args.is_object() ? std::move(args) : Json::object();
    for (const auto& spec : specs) {
        const Json* v = json_member(decoded, spec.name);
        std::optional<std::string> reason;
        if (!v) {
            if (!spec.optional) reason = fmt::format("command {} missing required key {}", command, spec.name);
        } else if (!(v->is_null() && spec.optional)) {
            reason = type_mismatch(*v, spec.type);
        }
        if (reason) return fail(fmt::format("invalid args `{}` for command `{}`: {}", spec.name, command, *reason));
    }
    return decoded;
}

const CommandTable* PlatformCommands::find(std::string_view name) const {
    const auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : &it->second;
}

std::optional<PluginKey> split_plugin_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    const size_t bar = key.find('|');
    PluginKey out{std::string(key.substr(0, bar)), ""};
    if (bar != std::string_view::npos) {
        const std::string_view rest = key.substr(bar + 1);
        out.command = std::string(rest.substr(0, rest.find('|')));
    }
    return out;
}

std::shared_ptr<PortBrain> CommandContext::port_brain() const {
    std::lock_guard lock(brain_mutex_);
    return port_brain_;
}

void CommandContext::set_port_brain(std::shared_ptr<PortBrain> brain) {
    std::lock_guard lock(brain_mutex_);
    port_brain_ = std::move(brain);
}

void dispatch_command(CommandContext& ctx, const std::string& label, std::string name, Json args,
                      CommandReply reply) {
    auto& ui = ctx.state.ui;
    if (!ui.on_ui_thread()) {
        ui.post([&ctx, label, name = std::move(name), args = std::move(args), reply = std::move(reply)]() mutable {
            dispatch_command(ctx, label, std::move(name), std::move(args), std::move(reply));
        });
        return;
    }
    auto& views = ctx.state.views;
    CallOrigin origin{label, views.window_label(label).value_or(""), views.current_url(label).value_or("")};
    const auto matched = access_decision(ctx.grants, Caller{name, origin.label, origin.window, origin.url});
    if (!matched) {
        reply(fail(fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    GrantScope scope;
    GrantScope own_scope;
    const CommandSpec* spec = nullptr;
    if (auto key = split_plugin_key(name)) {
        const CommandTable* plugin = ctx.platform.find(key->plugin);
        if (!plugin) {
            log_unhandled_platform_command(name);
            reply(fail(fmt::format("plugin {} not found", key->plugin)));
            return;
        }
        spec = plugin->find(key->command);
        if (!spec) {
            log_unhandled_platform_command(name);
            reply(fail(fmt::format("Command {} not found", key->command)));
            return;
        }
        scope = command_scope(ctx.grants, *matched);
        own_scope = plugin_scope(ctx.grants, key->plugin);
        name = key->command;
    } else {
        spec = ctx.commands.find(name);
        if (!spec) {
            reply(fail(fmt::format("Command {} not found", name)));
            return;
        }
    }
    auto decoded = decode_command_args(name, spec->args, std::move(args));
    if (!decoded) {
        reply(fail(std::move(decoded.error())));
        return;
    }
    if (spec->sync) {
        CommandCall call{ctx, std::move(origin), std::move(name), std::move(*decoded), std::move(scope), std::move(own_scope)};
        reply(run_sync(*spec, call));
        return;
    }
    auto call = std::make_shared<CommandCall>(
        CommandCall{ctx, std::move(origin), std::move(name), std::move(*decoded), std::move(scope), std::move(own_scope)});
    ctx.runtime.spawn(run_async_command(spec->async, std::move(call), std::move(reply)));
}

}  // namespace velmora
