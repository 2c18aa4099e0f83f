// The command table: every command whose body exists, its arguments and where its body lives.
#include "app_state.hpp"
#include "commands.hpp"
#include "event_bus.hpp"
#include "ports.hpp"

namespace velmora {

namespace {

using A = ArgType;

Result<Json> cmd_app_get_platform(CommandCall&) { return Json("linux"); }

Result<Json> cmd_bus_subscribe(CommandCall& call) {
    bus_subscribe(call.ctx.state.bus, call.origin.label);
    return Json();
}

Result<Json> cmd_port_connect(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    port_connect(call.ctx.state.ports, brain.get(), call.origin.label, call.text("portId"), call.text("name"));
    return Json();
}

Result<Json> cmd_port_disconnect(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    port_disconnect(call.ctx.state.ports, brain.get(), call.text("portId"));
    return Json();
}

Result<Json> cmd_port_post(CommandCall& call) {
    const auto brain = call.ctx.port_brain();
    deliver_port_message(call.ctx.state.ports, call.ctx.state.bus, brain.get(), call.origin.label,
                         call.text("portId"), call.arg("message"));
    return Json();
}

}  // namespace

CommandTable build_command_table() {
    CommandTable t;
    t.add_sync("app_get_platform", {}, cmd_app_get_platform);
    t.add_sync("bus_subscribe", {}, cmd_bus_subscribe);                                     // event_bus
    t.add_sync("port_connect", {{"portId", A::Text}, {"name", A::Text}}, cmd_port_connect);  // ports
    t.add_sync("port_disconnect", {{"portId", A::Text}}, cmd_port_disconnect);
    t.add_sync("port_post", {{"portId", A::Text}, {"message", A::Any}}, cmd_port_post);
    return t;
}

}  // namespace velmora
