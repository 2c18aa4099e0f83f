#pragma once
// Another of the user's computers (the viewer) watching this screen: the one session and the one
// viewer permit, the consent asked through the approval sequence, the sharing window, the
// quality loop, the frames from the capture thread "screen-share" to the viewer's data channel,
// and the session's end. Control of this computer is never granted: nothing a viewer sends is
// carried out here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/services.hpp"
#include "cloud/approvals.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "shares/share_records.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

inline constexpr std::string_view kScreenShareNeedsX11 = "Screen sharing needs an X11 desktop session on this computer.";

// Every wait a test would sit through.
struct ScreenShareTimings {
    std::chrono::milliseconds window{std::chrono::seconds(1800)};  // a consent's sharing window
    std::chrono::milliseconds teardown_later{400};                  // a refusal's message, then the end
    std::chrono::milliseconds window_over_stop{300};                // the window-over message, then the stop
    std::chrono::milliseconds watch_period{2000};                   // the quality loop's rounds
    std::chrono::milliseconds idle_limit{11000};                    // the idle check, when armed
    uint32_t frame_size_limit = 1280;                               // a picture's longer side
};

// The viewer's data channel as a session sends on it; false when a message was not taken.
class ScreenViewerChannel {
public:
    virtual ~ScreenViewerChannel() = default;
    virtual Task<bool> send_text(std::string text) = 0;
    virtual Task<bool> send_binary(std::string bytes) = 0;
};

struct ScreenShareSession {
    using Clock = std::chrono::steady_clock;
    ScreenShareSession(asio::any_io_executor executor, std::string id, std::string viewer,
                       std::shared_ptr<ShareConnection> connection, Clock::time_point deadline, uint32_t frame_size_limit);

    const std::string id;
    const std::string viewer;
    const std::shared_ptr<ShareConnection> connection;
    StopSignal stop;
    Locked<Clock::time_point> deadline;
    Locked<Clock::time_point> last_activity;
    const bool idle_check_armed = false;  // no viewer activity is defined yet
    const uint32_t frame_size_limit;
    std::atomic<uint32_t> quality{68};
    std::atomic<uint32_t> fps{15};
    std::atomic<uint32_t> failed_frames{0};
    std::atomic<uint32_t> sent_frames{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> control{false};
    std::atomic<bool> full_frame_wanted{true};
    Locked<std::shared_ptr<ScreenViewerChannel>> channel;
    std::atomic<bool> capture_started{false};
    // The viewer was told it may watch: once, when both the consent and the channel are there.
    std::atomic<bool> consent_told{false};
};

struct ScreenSharePermit {
    std::string viewer;
    std::chrono::steady_clock::time_point deadline;
    bool control = false;
};

// One picture as the messages that carry it.
using ScreenFrame = std::vector<std::string>;
using ScreenFrameQueue = BoundedQueue<ScreenFrame>;

class ScreenShares;
// Runs on the thread "screen-share" until the session stops or capture fails; it pushes frames
// (a full queue skips the new one) and closes the queue when it ends.
using ScreenCaptureRun =
    std::function<void(ScreenShares&, std::shared_ptr<ScreenShareSession>, std::shared_ptr<ScreenFrameQueue>)>;
// Asks the person at this computer; true only when they agreed.
using ScreenShareAsker = std::function<Task<bool>(ApprovalPrompt)>;
// Tells the side panel the session changed (the "screen_share" event).
using ScreenShareNotify = std::function<void()>;

// The capture of the X display's root window (`ScreenCapture`), pulled at the session's fps.
void x11_screen_capture_run(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session,
                            std::shared_ptr<ScreenFrameQueue> frames);

class ScreenShares : public ScreenShare {
public:
    ScreenShares(Runtime& runtime, ScreenShareAsker ask, ScreenShareNotify notify, ScreenShareTimings timings = {},
                 ScreenCaptureRun capture = x11_screen_capture_run);
    ~ScreenShares() override;
    ScreenShares(const ScreenShares&) = delete;
    ScreenShares& operator=(const ScreenShares&) = delete;

    Json screen_share_session(Brain& brain) override;
    void screen_share_stop(Brain& brain) override;

    // Ends the session, waits for the capture thread, then cancels every task and waits for them
    // at most `deadline`; true when all ended.
    bool stop(std::chrono::steady_clock::duration deadline = std::chrono::seconds(2));

    // Starts the capture thread "screen-share" for a session.
    void start_capture_thread(std::shared_ptr<ScreenShareSession> session, std::shared_ptr<ScreenFrameQueue> frames);

    Runtime& runtime;
    const ScreenShareAsker ask;
    const ScreenShareNotify notify;
    const ScreenShareTimings timings;
    const ScreenCaptureRun capture;

    // Never held together, never across a wait.
    Locked<std::shared_ptr<ScreenShareSession>> current;
    Locked<std::optional<ScreenSharePermit>> permit;

    TaskGroup tasks;

private:
    struct CaptureThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex threads_mutex_;
    std::vector<CaptureThread> threads_;
    bool stopping_ = false;
};

// {id, viewer, watching, control, seconds_left} of a watching session, else null.
Json screen_share_session_json(ScreenShares& shares);
void screen_share_status(ScreenShares& shares);
void screen_share_stop(ScreenShares& shares);
std::optional<std::string> screen_share_current_id(ScreenShares& shares);
void screen_share_end_if_current(ScreenShares& shares, const std::string& id);
uint64_t screen_share_seconds_left(const ScreenShareSession& session);

// A viewer's request, after its offer was answered: the session takes the slot (ending the one
// it replaces), watches at once on a valid permit or else asks, and its window and quality loop
// start. `control` is what the viewer asked for; it is never granted.
std::shared_ptr<ScreenShareSession> screen_share_open(ScreenShares& shares, std::string id, std::string viewer,
                                                      bool control, std::shared_ptr<ShareConnection> connection);

// The viewer's first data channel is open: a watching session tells the viewer so and starts
// capturing.
void screen_share_channel_open(ScreenShares& shares, const std::shared_ptr<ScreenShareSession>& session,
                               std::shared_ptr<ScreenViewerChannel> channel);

// A message to the viewer, sent in a task of its own; dropped without a channel, and a failure is
// ignored.
void screen_share_send(ScreenShares& shares, const ScreenShareSession& session, const Json& message);

// A capture that cannot run: the viewer is told why, then the session ends.
void screen_share_capture_failed(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session);

// The question to the person here.
ApprovalPrompt screen_share_prompt(const std::string& viewer);

// One round of the quality loop over the frames sent whole (`sent`) and not (`failed`) since the
// last: fps and quality as they become.
struct ScreenQuality {
    uint32_t fps = 15;
    uint32_t quality = 68;
};
ScreenQuality screen_share_watch_round(ScreenQuality now, uint32_t failed, uint32_t sent);

// The texts the viewer is sent.
Json screen_consent_given_message(const ScreenShareSession& session);
Json screen_consent_refused_message();
Json screen_window_over_message();
Json screen_capture_impossible_message();

}  // namespace velmora
