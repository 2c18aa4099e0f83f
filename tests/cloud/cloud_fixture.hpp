#pragma once
// A brain with the real cloud link on a memory-only store, its calls going to fakes on
// 127.0.0.1 through a real HTTP client.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "cloud/cloud_account.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_view_host.hpp"
#include "support/run_task.hpp"
#include "support/ui_loop.hpp"
#include "util/json.hpp"

namespace velmora::testing {

// Short enough for tests, long enough never to fire by accident on a busy machine.
inline CloudTimings quick_cloud_timings() {
    CloudTimings t;
    t.poll_period = std::chrono::milliseconds(50);
    t.renew_limit = std::chrono::seconds(5);
    return t;
}

class CloudFixture : public ::testing::Test {
protected:
    explicit CloudFixture(CloudTimings timings = quick_cloud_timings()) {
        views.add_standard_views();
        views.set_ui_thread(std::this_thread::get_id());
        account = std::make_shared<CloudAccount>(state, runtime, http, std::move(timings));
        BrainServices services;
        services.remote = account;
        services.cloud_link = account;
        brain = std::make_shared<Brain>(state, runtime, std::move(services), http, ProviderEndpoints{}, ProviderTimings{},
                                        account->token_fn());
        account->attach(brain);
        set_brain_ready(*brain);
    }

    ~CloudFixture() override {
        account->stop(std::chrono::seconds(5));
        settle_brain(brain);
    }

    template <class T>
    T run(Task<T> task) {
        return run_task(runtime, std::move(task));
    }

    void write_local(const std::string& key, Json value) {
        Json items = Json::object();
        items[key] = std::move(value);
        store->store_write_area("local", items);
    }

    // A session issued by `base` whose token has `left_ms` to run.
    void seed_session(const std::string& base, int64_t left_ms, Json extra = Json::object()) {
        Json session{{"baseUrl", base},
                     {"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                     {"accessToken", "old-token"},
                     {"refreshToken", "refresh-1"},
                     {"expiresAt", static_cast<int64_t>(now_ms()) + left_ms}};
        for (auto it = extra.begin(); it != extra.end(); ++it) session[it.key()] = it.value();
        write_local("cloudSession", std::move(session));
    }

    Json local(const std::string& key) const { return store->store_get(key); }

    Runtime runtime{2};
    UiLoop loop;
    FakeViewHost views;
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.executor(), StoreArea{}, StoreArea{});
    AppState state{std::filesystem::path(), store, loop.ui(), views};
    std::shared_ptr<HttpClient> http = HttpClient::create().value();
    std::shared_ptr<CloudAccount> account;
    std::shared_ptr<Brain> brain;
};

}  // namespace velmora::testing
