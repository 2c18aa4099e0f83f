#include "cloud/cloud_switches.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brain/brain.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/async/task_group.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"

namespace velmora {

namespace {

constexpr uint16_t kDefaultBridgePort = 9234;

Task<void> sync_remote(std::shared_ptr<Brain> brain) {
    if (auto remote = brain->services.remote) co_await run_step("brain", "remote control", remote->sync_remote_control(brain));
}

Task<void> bridge_task(std::shared_ptr<Brain> brain, std::shared_ptr<BridgeService> service, uint64_t generation,
                       uint16_t port, std::shared_ptr<StopSignal> abort) {
    using namespace asio::experimental::awaitable_operators;
    if (abort->fired()) co_return;  // replaced before it got to run
    co_await (service->run_bridge(brain, generation, port) || abort->wait());
}

}  // namespace

void apply_bridge_setting(Brain& brain) {
    const auto service = brain.services.bridge;
    if (!service) return;
    const Json settings = load_settings(*brain.app.store);
    const Json* enabled = json_member(settings, "bridgeEnabled");
    const bool wanted = enabled && is_truthy(*enabled);
    const uint16_t port = bridge_port(settings);

    struct Plan {
        std::shared_ptr<StopSignal> stop_old;
        std::shared_ptr<StopSignal> start;
        uint64_t generation = 0;
    };
    // Decided and recorded under one hold of the lock; the old client is aborted and the new one
    // spawned after it is released (a spawned task may start at once on this thread).
    CloudState& cloud = *brain.cloud;
    Plan plan = cloud.bridge.with([&](BridgeSlot& slot) {
        Plan p;
        if (wanted && slot.abort && cloud.bridge_port.load() == port) return p;
        p.generation = ++slot.generation;
        p.stop_old = std::exchange(slot.abort, nullptr);
        if (wanted) {
            p.start = std::make_shared<StopSignal>(brain.runtime.executor());
            slot.abort = p.start;
        }
        cloud.bridge_port.store(wanted ? port : 0);
        return p;
    });
    if (plan.stop_old) plan.stop_old->fire();
    if (plan.start) {
        brain.tasks.spawn("the bridge client",
                          bridge_task(brain.shared_from_this(), service, plan.generation, port, plan.start));
    } else if (!wanted) {
        service->set_bridge_status(brain, "off");
    }
}

uint64_t bridge_generation(const Brain& brain) {
    return brain.cloud->bridge.with([](const BridgeSlot& slot) { return slot.generation; });
}

uint16_t bridge_port(const Json& settings) {
    const Json* v = json_member(settings, "bridgePort");
    if (!v) return kDefaultBridgePort;
    const double n = value_to_number(*v);
    if (!std::isfinite(n)) return kDefaultBridgePort;
    const double whole = std::trunc(n);
    if (whole < 1 || whole > 65535) return kDefaultBridgePort;
    return static_cast<uint16_t>(whole);
}

void apply_remote_approval_scope(Brain& brain) {
    const Json settings = load_settings(*brain.app.store);
    std::string scope = json_string_member(settings, "remoteApprovalScope").value_or("all");
    brain.cloud->approval_scope.with([&](std::string& s) { s = std::move(scope); });
}

Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The tick at the start is passed over: settings were applied by start-up just before.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        apply_bridge_setting(*brain);
        co_await sync_remote(brain);
    }
}

void CloudAccount::apply_bridge_setting(Brain& brain) { velmora::apply_bridge_setting(brain); }

void CloudAccount::apply_remote_approval_scope(Brain& brain) { velmora::apply_remote_approval_scope(brain); }

Task<void> CloudAccount::reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                                    std::chrono::steady_clock::duration period) {
    return velmora::reapply_link_settings_loop(std::move(brain), period);
}

}  // namespace velmora
