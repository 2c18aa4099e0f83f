#pragma once
// A brain on a memory-only store, with the shell's state over a FakeViewHost, recording fakes
// for the services it drives and a recording cloud mirror that sees every brain event.
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "support/fake_brain_services.hpp"
#include "support/fake_view_host.hpp"
#include "support/ui_loop.hpp"

namespace velmora::testing {

inline Task<void> until_stopped(Task<void> task, std::shared_ptr<StopSignal> stop) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(task) || stop->wait());
}

// Settings for the "custom" provider at `base_url` answering as `model`, with the members of
// `extra` on top.
inline Json custom_provider_settings(const std::string& base_url, const std::string& model,
                                     const Json& extra = Json::object()) {
    Json s{{"provider", "custom"}, {"custom", {{"baseUrl", base_url}, {"apiKey", "k"}}}, {"models", {{"custom", model}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
}

// For a brain a test made besides the fixture's: ends the tasks it still runs (a title task, say)
// and waits until nothing else holds it, so none outlives the state it points at.
inline void settle_brain(const std::shared_ptr<Brain>& brain) {
    using namespace std::chrono_literals;
    brain->tasks.cancel_all();
    brain->tasks.wait_all(5s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (brain.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

class BrainFixture : public ::testing::Test {
protected:
    BrainFixture() {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
    }

    ~BrainFixture() override {
        // A bridge client left running is aborted, and every task that still holds the brain gets
        // the chance to finish, so that none outlives the state it points at.
        auto abort = brain->cloud->bridge.with([](BridgeSlot& s) { return std::exchange(s.abort, nullptr); });
        if (abort) abort->fire();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (brain.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Runs a task on the runtime and waits for it; what it throws is rethrown here.
    template <class T>
    T run_task(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future).get();
    }

    // Starts a task that never ends by itself; it ends when `stop` fires. It runs on a strand: the
    // two sides of `||` must never run on two worker threads at once.
    std::future<void> start_until(Task<void> task, std::shared_ptr<StopSignal> stop) {
        return asio::co_spawn(asio::make_strand(runtime.executor()), until_stopped(std::move(task), std::move(stop)),
                              asio::use_future);
    }

    void write_local(const Json& items) { store->store_write_area("local", items); }

    BrainServices services() {
        BrainServices s;
        s.bridge = bridge;
        s.remote = remote;
        s.mcp = mcp;
        s.workflows = workflows;
        return s;
    }

    // Declared first so that it outlives everything that logs into it.
    CallLog log;
    // The store's and the brain's channels belong to the runtime's context, so the runtime must
    // outlive them: it is declared before them and destroyed after.
    Runtime runtime{2};
    UiLoop loop;
    FakeViewHost views;
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    AppState state{std::filesystem::path(), store, loop.ui(), views};
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>(log);
    std::shared_ptr<FakeRemoteControl> remote = std::make_shared<FakeRemoteControl>(log);
    std::shared_ptr<FakeMcpServers> mcp = std::make_shared<FakeMcpServers>(log);
    std::shared_ptr<FakeWorkflowTriggers> workflows = std::make_shared<FakeWorkflowTriggers>(log);
    std::shared_ptr<RecordingMirror> mirror = std::make_shared<RecordingMirror>();
    std::shared_ptr<Brain> brain = std::make_shared<Brain>(state, runtime, services());
};

}  // namespace velmora::testing
