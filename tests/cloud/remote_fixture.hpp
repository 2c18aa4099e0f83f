#pragma once
// The cloud's requests carried out by the real handlers on a brain with the real cloud link:
// replies land on a connection queue of the test's own, questions without a side panel go to
// message dialogs kept off screen and answered through their seam, and every brain event is
// recorded.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/server_messages.hpp"
#include "cloud/cloud_fixture.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/dialogs.hpp"
#include "tools/desktop/desktop_tools.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_registry.hpp"
#include "support/fake_brain_services.hpp"
#include "util/json.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

// Request ids as the cloud writes them; every reply carries them back in this form.
inline constexpr const char* kId = "6f1c2a10-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kOtherId = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";

inline ServerToDevice decode(const Json& message) {
    auto decoded = server_message_from_json(dump_json(message));
    if (!decoded) throw std::runtime_error("not a message: " + dump_json(message));
    return std::move(*decoded);
}

class RemoteFixture : public CloudFixture {
protected:
    RemoteFixture() {
        brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        brain->cloud->desktop.with([&](CloudDesktop& d) {
            d.dialogs = &dialogs;
            d.show_main_window = [this] { ++main_window_shown; };
        });
        // The desktop tools, so that the cloud's tool calls meet the system-action gate.
        auto registry = std::make_shared<ToolRegistry>();
        add_desktop_tools(*registry, runtime, clipboard);
        set_tool_registry(*brain, std::move(registry));
    }

    ~RemoteFixture() override {
        // Questions still open are refused, and those that were waiting their turn behind them
        // once they are shown, so no request task outlives the test.
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (auto& f : running) {
            refuse_open_questions();
            while (f.wait_for(2ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
                refuse_open_questions();
        }
    }

    void refuse_open_questions() {
        for (const auto& d : dialogs.open_dialogs()) dialogs.close(d.id);
        for (const auto& p : pending_confirmation_list(*brain)) resolve_confirmation(*brain, p.id, false, false);
    }

    void set_mode(Json mode, Json more = Json::object()) {
        Json settings = more;
        settings["osAutomation"] = std::move(mode);
        write_local("settings", std::move(settings));
    }

    void set_deadline(std::chrono::milliseconds deadline) {
        brain->cloud->desktop.with([&](CloudDesktop& d) { d.approval_deadline = deadline; });
    }

    // Starts one message's task; the test goes on while it runs.
    void handle(const Json& message) {
        running.push_back(asio::co_spawn(asio::make_strand(runtime.context()),
                                         handle_server_message(brain, outbox, tables, decode(message)), asio::use_future));
    }
    // The same, waited for.
    void handle_now(const Json& message) {
        handle(message);
        running.back().get();
        running.pop_back();
    }
    void wait_all_handled() {
        for (auto& f : running) f.get();
        running.clear();
    }

    // The next reply put on the queue, parsed; none when nothing came in time.
    std::optional<Json> next_reply(std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto text = outbox->try_pop()) return parse_json(*text).value();
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::vector<Json> replies_now() {
        std::vector<Json> out;
        while (auto text = outbox->try_pop()) out.push_back(parse_json(*text).value());
        return out;
    }

    std::optional<ShownDialog> wait_for_dialog(std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto open = dialogs.open_dialogs(); !open.empty()) return open.back();
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }

    std::vector<PendingConfirmationInfo> wait_for_pending(size_t n, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto pending = pending_confirmation_list(*brain);
            if (pending.size() >= n || std::chrono::steady_clock::now() > until) return pending;
            std::this_thread::sleep_for(2ms);
        }
    }

    // The "confirm" events the panel was sent, once there are `n` (a question is pending a moment
    // before its event is out).
    std::vector<Json> wait_for_asked(size_t n, std::chrono::milliseconds timeout = 20s) {
        wait_for([&] { return mirror->of_type("confirm").size() >= n; }, timeout);
        return mirror->of_type("confirm");
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void attach_panel() { (void)brain->port.attach("panel-port"); }

    bool in_flight(const std::string& id) {
        return brain->cloud->remote_requests.with(
            [&](const std::map<std::string, std::shared_ptr<StopSignal>>& t) { return t.count(id) > 0; });
    }

    std::shared_ptr<RecordingMirror> mirror = std::make_shared<RecordingMirror>();
    Clipboard clipboard{loop.ui()};
    MessageDialogs dialogs{loop.ui(), false};
    std::shared_ptr<CloudOutbox> outbox = std::make_shared<CloudOutbox>(runtime.executor());
    std::shared_ptr<ConnectionTables> tables = std::make_shared<ConnectionTables>(runtime.executor());
    std::vector<std::future<void>> running;
    std::atomic<int> main_window_shown{0};
};

inline Json exec_message(const std::string& command, uint64_t timeout_ms = 30000, const std::string& cwd = "",
                         const std::string& id = kId) {
    return Json{{"type", "exec"}, {"id", id}, {"command", command}, {"cwd", cwd}, {"timeout_ms", timeout_ms}};
}

}  // namespace velmora::testing
