// The brain's start-up on a real store file: what the first and a later start write, the device
// link left waiting, the long tasks left running, and the order of readiness, MCP servers and
// workflow triggers.
#include "brain/startup.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/longtask/longtask_records.hpp"
#include "cloud/device_link.hpp"
#include "cloud/link_state.hpp"
#include "platform/async/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "shell/store/store_file.hpp"
#include "support/fake_brain_services.hpp"
#include "support/fake_secret_vault.hpp"
#include "support/fake_view_host.hpp"
#include "support/temp_dir.hpp"
#include "support/ui_loop.hpp"

namespace velmora {
namespace {

using testing::CallLog;
using Calls = std::vector<std::string>;

// Logs "link_poll <token> <expiresAt>" and ends. The stored flow is taken up by the cloud's own
// resume, so its poller lands here.
class FakeCloudLink : public CloudLink {
public:
    explicit FakeCloudLink(CallLog& log) : log_(log) {}
    Task<void> device_link_poll_task(std::shared_ptr<Brain>, std::string token, uint64_t expires_at) override {
        log_.add(fmt::format("link_poll {} {}", token, expires_at));
        co_return;
    }
    void resume_link_flow(Brain& brain) override { velmora::resume_link_flow(brain); }

private:
    CallLog& log_;
};

// MCP servers that take as long as the test wants: "mcp_begin" (with whether the brain was ready
// by then), then waits for `release`, then "mcp_end".
class SlowMcpServers : public McpServers {
public:
    SlowMcpServers(CallLog& log, std::shared_ptr<StopSignal> release) : log_(log), release_(std::move(release)) {}
    Task<void> sync_mcp_servers(std::shared_ptr<Brain> brain) override {
        log_.add(brain_ready(*brain) ? "mcp_begin ready" : "mcp_begin not ready");
        co_await release_->wait();
        log_.add("mcp_end");
    }

private:
    CallLog& log_;
    std::shared_ptr<StopSignal> release_;
};

// A bridge whose first status report throws, as a failing subsystem would; later ones are logged.
class ThrowingBridge : public testing::FakeBridge {
public:
    explicit ThrowingBridge(CallLog& log) : FakeBridge(log), log_(log) {}
    void set_bridge_status(Brain& brain, std::string_view status) override {
        if (!thrown_.exchange(true)) {
            log_.add("bridge_status threw");
            throw std::runtime_error("the bridge status could not be written");
        }
        FakeBridge::set_bridge_status(brain, status);
    }

private:
    CallLog& log_;
    std::atomic<bool> thrown_{false};
};

// One run of the program's brain over the store file in `folder`: the store is opened as the
// setup step opens it and flushed when the run ends, so a second run sees what the first left.
class BrainRun {
public:
    using McpFactory = std::function<std::shared_ptr<McpServers>(Runtime&)>;

    BrainRun(const std::filesystem::path& folder, CallLog& log, const McpFactory& mcp = {},
             std::shared_ptr<BridgeService> bridge = nullptr)
        : opened_(open_store(runtime.executor(), StoreOpenOptions{folder, std::nullopt, vault_})),
          store(opened_.store),
          state(folder, store, loop.ui(), views) {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        BrainServices s;
        s.bridge = bridge ? std::move(bridge) : std::make_shared<testing::FakeBridge>(log);
        s.remote = std::make_shared<testing::FakeRemoteControl>(log);
        s.mcp = mcp ? mcp(runtime) : std::make_shared<testing::FakeMcpServers>(log);
        s.workflows = std::make_shared<testing::FakeWorkflowTriggers>(log);
        s.cloud_link = std::make_shared<FakeCloudLink>(log);
        brain = std::make_shared<Brain>(state, runtime, std::move(s));
    }

    ~BrainRun() {
        until->fire();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (brain.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(brain.use_count(), 1) << "a task of the start-up outlived the run";
        brain.reset();
        opened_.writer->stop();
        store_flush(*store);
    }

    std::future<void> start(std::chrono::steady_clock::duration reapply_period = std::chrono::hours(1)) {
        return asio::co_spawn(asio::make_strand(runtime.context()),
                              brain_startup(brain, BrainStartupOptions{reapply_period, until}), asio::use_future);
    }
    void run_startup() { start().get(); }

    Json local(const char* key) const { return store->store_get(key); }
    void write_local(const Json& items) { store->store_write_area("local", items); }

private:
    std::shared_ptr<testing::FakeSecretVault> vault_ = std::make_shared<testing::FakeSecretVault>();

public:
    Runtime runtime{2};
    testing::UiLoop loop;
    testing::FakeViewHost views;

private:
    OpenedStore opened_;

public:
    std::shared_ptr<Store> store;
    AppState state;
    std::shared_ptr<StopSignal> until = std::make_shared<StopSignal>(runtime.executor());
    std::shared_ptr<Brain> brain;
};

struct StartupTest : ::testing::Test {
    testing::TempDir folder;
    CallLog log;
};

TEST_F(StartupTest, FirstStartOnAnEmptyStoreWritesTheDocumentedValues) {
    BrainRun run(folder.path(), log);
    auto changes = run.store->subscribe();
    run.run_startup();

    EXPECT_TRUE(brain_ready(*run.brain));
    EXPECT_EQ(run.local("__installed"), true);
    EXPECT_EQ(dump_json(run.store->store_get_items("session", "__contextMenus")),
              R"({"__contextMenus":[{"id":"ask-selection","title":"Ask AI Velmora about \"%s\"","contexts":["selection"]},)"
              R"({"id":"summarize-page","title":"Summarize this page with AI Velmora","contexts":["page"]}]})");
    const Json conversations = run.local("conversations");
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0]["title"], "New chat");
    EXPECT_TRUE(run.local("linkFlow").is_null());
    EXPECT_TRUE(run.local(kLongTaskIndexKey.data()).is_null()) << "no long task is touched";
    EXPECT_FALSE(run.brain->cloud_link->copy().link_flow.has_value());
    EXPECT_EQ(log.calls(), (Calls{"bridge_status off", "remote_sync scope=all", "mcp_sync", "schedule_triggers",
                                  "webhook_triggers"}));

    // The menus go on the change channel like any other write, so native listeners see them.
    bool menus_published = false;
    while (auto c = changes.try_recv())
        if (c->area == "session" && json_member(*c->changes, "__contextMenus")) menus_published = true;
    EXPECT_TRUE(menus_published);
}

TEST_F(StartupTest, ASecondStartKeepsTheMarkerAndRewritesTheMenus) {
    { BrainRun(folder.path(), log).run_startup(); }
    const Json saved = parse_json(testing::read_text_file(folder / kStoreFileName)).value();
    EXPECT_EQ(saved["__installed"], true);
    EXPECT_FALSE(saved.contains("__contextMenus")) << "the menus live in memory only";

    BrainRun again(folder.path(), log);
    auto changes = again.store->subscribe();
    again.run_startup();
    std::vector<std::string> written;
    while (auto c = changes.try_recv())
        for (auto it = c->changes->begin(); it != c->changes->end(); ++it) written.push_back(c->area + ":" + it.key());
    EXPECT_EQ(written, (std::vector<std::string>{"session:__contextMenus"}))
        << "nothing else changes on a second start: the marker and the migration are done";
    EXPECT_EQ(again.store->store_get_items("session", "__contextMenus")["__contextMenus"].size(), 2u);
}

TEST_F(StartupTest, ALinkFlowLeftWaitingIsTakenUpThroughTheCloudLink) {
    const uint64_t expires_at = now_ms() + 600000;
    BrainRun run(folder.path(), log);
    run.write_local({{"linkFlow", {{"pollToken", "tok-1"}, {"expiresAt", expires_at}}}});
    run.run_startup();
    const std::string poll = fmt::format("link_poll tok-1 {}", expires_at);
    ASSERT_TRUE(log.wait_until([&](const Calls& c) { return std::count(c.begin(), c.end(), poll) == 1; }));
    EXPECT_EQ(run.brain->cloud_link->copy().link_flow->flow_token, "tok-1");
}

LongTaskState task_with(LongTaskStatus status, std::string goal) {
    LongTaskState s;
    s.goal = std::move(goal);
    s.status = status;
    s.updated_ms = 5;
    return s;
}

TEST_F(StartupTest, LongTasksLeftRunningArePausedForTheRestartAndNothingElse) {
    BrainRun run(folder.path(), log);
    save_long_task(*run.store, "c_running1", task_with(LongTaskStatus::running, "keep going"));
    // A finished task listed by an older version, and an entry that is not a conversation id.
    run.write_local({{"longtask:c_finished", long_task_to_json(task_with(LongTaskStatus::done, "over"))}});
    run.write_local({{"longtaskIndex", Json::array({"c_running1", 42, "c_finished", "c_missing"})}});
    const Json finished_before = run.local("longtask:c_finished");
    const uint64_t before = now_ms();

    run.run_startup();

    const auto paused = load_long_task(*run.store, "c_running1");
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(paused->status, LongTaskStatus::paused);
    EXPECT_EQ(paused->pause_reason, "app_restart");
    EXPECT_GE(paused->updated_ms, before);
    EXPECT_EQ(paused->goal, "keep going");
    EXPECT_TRUE(json_equal(run.local("longtask:c_finished"), finished_before)) << "a finished task is untouched";
    EXPECT_TRUE(run.local("longtask:c_missing").is_null());
    // The pause saved the index: the paused task last, the number dropped.
    EXPECT_EQ(dump_json(run.local("longtaskIndex")), R"(["c_finished","c_missing","c_running1"])");
}

TEST_F(StartupTest, TheBrainIsReadyWhileMcpServersArePendingAndTriggersWaitForThem) {
    CallLog calls;
    // Owned by the stub, so it goes with the run's brain, before the runtime it belongs to.
    StopSignal* release = nullptr;
    BrainRun run(folder.path(), calls, [&](Runtime& rt) {
        auto signal = std::make_shared<StopSignal>(rt.executor());
        release = signal.get();
        return std::make_shared<SlowMcpServers>(calls, std::move(signal));
    });
    auto done = run.start();

    ASSERT_TRUE(calls.wait_until([](const Calls& c) { return !c.empty() && c.back() == "mcp_begin ready"; }));
    EXPECT_TRUE(brain_ready(*run.brain)) << "the side panel can attach while MCP servers connect";
    EXPECT_EQ(calls.count("schedule_triggers"), 0u);
    EXPECT_EQ(calls.count("webhook_triggers"), 0u);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // A settings change made while start-up waits is seen by the watcher subscribed before readiness.
    run.write_local({{"mcpServers", Json::array({Json{{"id", "files"}}})}});
    ASSERT_TRUE(calls.wait_until([](const Calls& c) {
        return std::count(c.begin(), c.end(), "mcp_begin ready") == 2;
    }));

    release->fire();
    done.get();
    const Calls got = calls.calls();
    const auto at = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
    EXPECT_LT(at("mcp_end"), at("schedule_triggers"));
    EXPECT_LT(at("schedule_triggers"), at("webhook_triggers"));
}

TEST_F(StartupTest, AStepThatThrowsAfterTheReadyFlagKeepsNoLaterStepFromStarting) {
    BrainRun run(folder.path(), log, {}, std::make_shared<ThrowingBridge>(log));
    run.write_local({{"longtaskIndex", Json::array({"c_running"})}});
    save_long_task(*run.store, "c_running", task_with(LongTaskStatus::running, "go on"));
    run.start(std::chrono::milliseconds(50)).get();

    EXPECT_TRUE(brain_ready(*run.brain));
    // The re-apply loop may already have had its first round; what start-up did comes first.
    Calls calls = log.calls();
    calls.resize(std::min<size_t>(calls.size(), 5));
    EXPECT_EQ(calls, (Calls{"bridge_status threw", "remote_sync scope=all", "mcp_sync", "schedule_triggers",
                            "webhook_triggers"}));
    EXPECT_EQ(load_long_task(*run.store, "c_running")->status, LongTaskStatus::paused)
        << "the steps after the failing one ran";
    // The re-apply loop was started too: its first round applies the bridge again.
    EXPECT_TRUE(log.wait_until([](const Calls& c) { return std::count(c.begin(), c.end(), "bridge_status off") >= 1; }));
}

}  // namespace
}  // namespace velmora
