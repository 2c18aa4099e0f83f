#include "shell/events/event_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/ports.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

namespace {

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

void add_event_commands(CommandTable& t) {
    using A = ArgType;
    t.add_sync("bus_subscribe", {}, cmd_bus_subscribe);
    t.add_sync("port_connect", {{"portId", A::Text}, {"name", A::Text}}, cmd_port_connect);
    t.add_sync("port_disconnect", {{"portId", A::Text}}, cmd_port_disconnect);
    t.add_sync("port_post", {{"portId", A::Text}, {"message", A::Any}}, cmd_port_post);
}

}  // namespace velmora
