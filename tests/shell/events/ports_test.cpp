// The pages' runtime ports: the brain listens on the latest "sidepanel" port only, and its
// messages go back only to the view that opened the port.
#include "shell/events/ports.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "shell/events/event_commands.hpp"
#include "support/shell_fixture.hpp"

namespace velmora {
namespace {

// Stands in for the brain: it keeps every router queue it was asked to serve.
class RecordingBrain : public PortBrain {
public:
    explicit RecordingBrain(asio::any_io_executor ex) : port_(std::move(ex)) {}
    RouterPort& router_port() override { return port_; }
    void start_port_router(std::shared_ptr<PortQueue> queue) override { routers.push_back(std::move(queue)); }

    std::vector<std::shared_ptr<PortQueue>> routers;

private:
    RouterPort port_;
};

std::vector<Json> drain_queue(PortQueue& q) {
    std::vector<Json> out;
    while (auto v = q.try_pop()) out.push_back(std::move(*v));
    return out;
}

struct PortsFixture : testing::ShellFixture {
    PortsFixture() {
        add_event_commands(commands);
        ctx.set_port_brain(brain);
    }

    void connect(const std::string& label, const std::string& id, const std::string& name) {
        ASSERT_TRUE(call(label, "port_connect", {{"portId", id}, {"name", name}}).has_value());
    }
    void post(const std::string& label, const std::string& id, Json message) {
        const auto r = call(label, "port_post", {{"portId", id}, {"message", std::move(message)}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->is_null());
    }

    std::shared_ptr<RecordingBrain> brain = std::make_shared<RecordingBrain>(runtime.executor());
};

TEST_F(PortsFixture, TheLatestSidePanelPortReplacesThePrevious) {
    connect("sidebar", "a", "sidepanel");
    connect("sidebar", "b", "sidepanel");
    ASSERT_EQ(brain->routers.size(), 2u);
    post("sidebar", "a", {{"type", "chat"}, {"text", "stale"}});
    post("sidebar", "b", {{"type", "chat"}, {"text", "fresh"}});

    EXPECT_TRUE(brain->routers[0]->closed()) << "the replaced router must end";
    EXPECT_TRUE(drain_queue(*brain->routers[0]).empty()) << "a post on a stale port is dropped";
    const auto got = drain_queue(*brain->routers[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["text"], "fresh");

    // Disconnecting the replaced port leaves the current one attached.
    ASSERT_TRUE(call("sidebar", "port_disconnect", {{"portId", "a"}}).has_value());
    EXPECT_EQ(brain->router_port().attached(), "b");
    ASSERT_TRUE(call("sidebar", "port_disconnect", {{"portId", "b"}}).has_value());
    EXPECT_EQ(brain->router_port().attached(), std::nullopt);
    EXPECT_TRUE(brain->routers[1]->closed());
}

TEST_F(PortsFixture, PortsWithOtherNamesAreRecordedButNeverReachTheBrain) {
    connect("sidebar", "panel", "sidepanel");
    connect("options", "opt", "options");
    post("options", "opt", {{"type", "chat"}});
    post("options", "unknown", {{"type", "chat"}});
    EXPECT_EQ(brain->routers.size(), 1u);
    EXPECT_TRUE(drain_queue(*brain->routers[0]).empty());
    EXPECT_EQ(state.ports.find("opt")->name, "options");
}

TEST_F(PortsFixture, ConnectingAgainWithTheSameIdRestartsItsRouter) {
    connect("sidebar", "a", "sidepanel");
    connect("sidebar", "a", "sidepanel");
    ASSERT_EQ(brain->routers.size(), 2u);
    EXPECT_TRUE(brain->routers[0]->closed());
    post("sidebar", "a", {{"type", "init"}});
    EXPECT_EQ(drain_queue(*brain->routers[1]).size(), 1u);
}

TEST_F(PortsFixture, BrainMessagesGoOnlyToTheViewThatOpenedThePort) {
    connect("sidebar", "panel", "sidepanel");
    connect("options", "opt", "options");
    for (const char* label : {"main", "sidebar", "options"}) bus_subscribe(state.bus, label);
    deliver_port_message(state.ports, state.bus, brain.get(), kBrainSender, "panel", {{"type", "hello"}});
    deliver_port_message(state.ports, state.bus, brain.get(), kBrainSender, "nobody", {{"type", "lost"}});
    loop.drain();

    const auto got = views.emitted_to("sidebar");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, "port-incoming");
    EXPECT_EQ(dump_json(got[0].payload), R"({"portId":"panel","message":{"type":"hello"},"seq":1})");
    EXPECT_TRUE(views.emitted_to("main").empty());
    EXPECT_TRUE(views.emitted_to("options").empty());
}

TEST_F(PortsFixture, ASidePanelPortOpenedBeforeTheBrainExistsStaysUnattached) {
    ctx.set_port_brain(nullptr);
    connect("sidebar", "early", "sidepanel");
    post("sidebar", "early", {{"type", "chat"}});
    ctx.set_port_brain(brain);
    post("sidebar", "early", {{"type", "chat"}});
    EXPECT_TRUE(brain->routers.empty()) << "the page has to connect again";
    EXPECT_TRUE(state.ports.find("early").has_value());
}

TEST_F(PortsFixture, APageThatGoesTakesItsPortsAndTheBrainsPanelWithIt) {
    connect("sidebar", "panel", "sidepanel");
    connect("sidebar", "voice", "avatar");
    connect("options", "opt", "options");
    const auto presence = brain->router_port().presence();
    ASSERT_TRUE(presence);

    drop_view_ports(state.ports, brain.get(), "options");
    EXPECT_FALSE(state.ports.find("opt").has_value());
    EXPECT_EQ(brain->router_port().attached(), "panel") << "another view's page leaves the panel attached";
    EXPECT_FALSE(presence->fired());

    drop_view_ports(state.ports, brain.get(), "sidebar");
    EXPECT_FALSE(state.ports.find("panel").has_value());
    EXPECT_FALSE(state.ports.find("voice").has_value());
    EXPECT_EQ(brain->router_port().attached(), std::nullopt);
    EXPECT_TRUE(brain->routers[0]->closed()) << "its router ends";
    EXPECT_TRUE(presence->fired()) << "whoever waits on the panel learns it is gone";
    EXPECT_EQ(brain->router_port().presence(), nullptr);
}

TEST_F(PortsFixture, APanelIsPresentFromItsFirstPortUntilNoneIsLeft) {
    connect("sidebar", "a", "sidepanel");
    const auto first = brain->router_port().presence();
    ASSERT_TRUE(first);
    // A panel that connects again is the same panel to whoever watches it.
    connect("sidebar", "b", "sidepanel");
    EXPECT_EQ(brain->router_port().presence(), first);
    ASSERT_TRUE(call("sidebar", "port_disconnect", {{"portId", "a"}}).has_value());
    EXPECT_FALSE(first->fired()) << "the replaced port's disconnect leaves the panel";
    ASSERT_TRUE(call("sidebar", "port_disconnect", {{"portId", "b"}}).has_value());
    EXPECT_TRUE(first->fired());
    connect("sidebar", "c", "sidepanel");
    const auto second = brain->router_port().presence();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->fired());
}

TEST_F(PortsFixture, AQueueWhoseRouterEndedRefusesMessages) {
    connect("sidebar", "a", "sidepanel");
    brain->routers[0]->close();  // as when the router task has ended
    EXPECT_FALSE(brain->router_port().route("a", Json{{"type", "chat"}}));
}

}  // namespace
}  // namespace velmora
