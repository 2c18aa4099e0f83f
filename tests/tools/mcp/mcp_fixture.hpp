#pragma once
// The MCP client as the program runs it: a real McpManager as the brain's MCP service and its
// route on the brain's tool registry, a memory store, and the stdio fixture server
// (tests/support/fake_mcp_server.cpp) started as a real child process. Every brain event reaches
// a recording mirror, so tests read the "mcp_tools" lists the side panel would get.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "support/fake_brain_services.hpp"
#include "support/fake_view_host.hpp"
#include "support/ui_loop.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_registry.hpp"
#include "test_paths.hpp"

namespace velmora::testing {

inline const std::string kFakeMcpServer = VELMORA_FAKE_MCP_SERVER;

// Waits the tests do not mean to measure are long; those they exercise are set short per test.
inline McpTimings generous_mcp_timings() {
    McpTimings t;
    t.initialize = t.initialized_notice = t.list_tools = t.token_request = std::chrono::seconds(20);
    t.refresh_poll = std::chrono::milliseconds(2);
    return t;
}

// An entry of "mcpServers" that starts the fixture server with `args`.
inline Json fixture_entry(const std::string& id, std::vector<std::string> args = {}) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = "Server " + id;
    entry["enabled"] = true;
    entry["command"] = kFakeMcpServer;
    entry["args"] = Json::array();
    for (auto& a : args) entry["args"].push_back(std::move(a));
    return entry;
}

inline Json http_entry(const std::string& id, const std::string& url) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["enabled"] = true;
    entry["transport"] = "http";
    entry["url"] = url;
    return entry;
}

class McpFixture : public ::testing::Test {
protected:
    McpFixture() : McpFixture(nullptr) {}
    // On the given store (a memory store when none is given).
    explicit McpFixture(std::shared_ptr<Store> given)
        : store(given ? std::move(given) : std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{})) {
        // As the program does: a server that went away must show up as a failed write.
        ::signal(SIGPIPE, SIG_IGN);
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        rebuild(generous_mcp_timings());
    }

    ~McpFixture() override {
        manager->shut_down();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (brain.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // A fresh manager with these waits, and a brain that uses it.
    void rebuild(McpTimings timings, std::chrono::milliseconds call_limit = std::chrono::seconds(20)) {
        if (manager) manager->shut_down();
        manager = McpManager::create(runtime.executor(), http, children, timings);
        BrainServices services;
        services.mcp = manager;
        brain = std::make_shared<Brain>(state, runtime, std::move(services), http);
        brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        auto registry = std::make_shared<ToolRegistry>();
        registry->set_mcp_route(manager->tool_route(call_limit));
        set_tool_registry(*brain, registry);
    }

    template <class T>
    T run_task(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future).get();
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
    }

    void set_servers(Json servers) {
        Json items = Json::object();
        items["mcpServers"] = std::move(servers);
        store->store_write_area("local", items);
    }

    void sync() { run_task(manager->sync_mcp_servers(brain)); }

    // The connection under the id once its status is `status` and has been published (the
    // registry lags the connection by one background publication); fails the test after the guard.
    std::shared_ptr<McpConnection> wait_for_status(const std::string& id, const std::string& status) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto connection = manager->connection(id);
            const std::string now =
                connection ? connection->state.with([](const McpConnectionState& s) { return s.status; }) : "(none)";
            const Json all = store->store_get("mcpStatus");
            const Json* stored = json_member(all, id);
            const bool published = stored && json_string_member(*stored, "status") == status;
            if (now == status && published) return connection;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << id << " is " << now << ", not " << status << (published ? "" : " (not published)");
                return connection;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Waits until `done` holds; the guard only keeps a broken test from hanging.
    bool wait_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until "mcpStatus" in the store satisfies `done`.
    Json wait_for_stored_status(const std::function<bool(const Json&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            Json status = store->store_get("mcpStatus");
            if (done(status) || std::chrono::steady_clock::now() > until) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string call(const std::string& name, Json args) { return run_task(execute_tool(brain, name, std::move(args))).text; }

    Runtime runtime{3};
    UiLoop loop;
    FakeViewHost views;
    std::shared_ptr<Store> store;
    AppState state{std::filesystem::path(), store, loop.ui(), views};
    std::shared_ptr<HttpClient> http = HttpClient::create().value();
    std::shared_ptr<RecordingMirror> mirror = std::make_shared<RecordingMirror>();
    ChildRegistry children;
    std::shared_ptr<McpManager> manager;
    std::shared_ptr<Brain> brain;
};

}  // namespace velmora::testing
