#pragma once
// The shell's shared state, built once by the setup step and handed to every command.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/app_context.hpp"
#include "platform/async/channels.hpp"
#include "shell/events/event_bus.hpp"
#include "shell/events/ports.hpp"
#include "util/json.hpp"

namespace velmora {

class Store;
struct Browser;

// A request native code sent to a tab's page, waiting for that page's answer.
struct PendingPageRequest {
    std::string label;  // the tab web view it went to; only that view may answer
    OneShotSender<Json> reply;
};

class PageRequests {
public:
    // "c1", "c2", ...: unique for the life of the process.
    std::string next_id();
    // An older request under the same id is dropped (its waiter sees no answer).
    void insert(const std::string& id, PendingPageRequest request);
    // The request, taken out, only when it was sent to `label`; otherwise it keeps waiting.
    std::optional<PendingPageRequest> take_answer(const std::string& id, std::string_view label);
    void remove(const std::string& id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, PendingPageRequest> pending_;
    std::atomic<uint64_t> next_{1};
};

struct AppState {
    AppState(std::filesystem::path ui_root, std::shared_ptr<Store> store, UiQueue& ui, ViewHost& views)
        : ui_root(std::move(ui_root)), store(std::move(store)), ui(ui), views(views), bus(ui, views) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path ui_root;  // the folder of the trusted pages
    const std::string version{kVersion};
    const std::shared_ptr<Store> store;
    UiQueue& ui;      // the road onto the UI thread, where `views` may be used
    ViewHost& views;
    EventBus bus;
    PortTable ports;
    PageRequests page_requests;
    // The built-in browser (browser.hpp): the tab strip and its tab-update channel, page loads,
    // downloads. Set once by the setup step; null until then.
    Browser* browser = nullptr;
};

}  // namespace velmora
