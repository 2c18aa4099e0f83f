#include "shares/screen_share.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <variant>

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/desktop/screen_capture.hpp"
#include "platform/log.hpp"
#include "shares/screen_frames.hpp"

namespace velmora {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kFrameQueueItems = 2;
// How long one picture may take to come; the first includes the pipeline's start.
constexpr std::chrono::milliseconds kGrabLimit{3000};

// Stops the session's tasks and closes its link (the link closes on the runtime, not here): what
// was sent leaves first, then the viewer's channel and the link close at both ends.
void end_session(const std::shared_ptr<ScreenShareSession>& session) {
    session->stop.fire();
    if (session->connection) session->connection->close();
}

Task<void> send_text_task(std::shared_ptr<ScreenViewerChannel> channel, std::string text) {
    co_await channel->send_text(std::move(text));
}

Task<void> p2p_teardown_later_task(ScreenShares& shares, std::string id) {
    co_await sleep_for(shares.timings.teardown_later);
    screen_share_end_if_current(shares, id);
}

// A failed capture says why and then ends the session; the end waits for the message to leave,
// as a refusal's does, or closing the link would lose it.
Task<void> capture_failed_task(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session) {
    if (auto channel = session->channel.copy())
        co_await channel->send_text(dump_json(screen_capture_impossible_message()));
    co_await sleep_for(shares.timings.teardown_later);
    screen_share_end_if_current(shares, session->id);
}

Task<void> screen_share_worker_task(std::shared_ptr<ScreenFrameQueue> frames, std::shared_ptr<ScreenShareSession> session,
                                    std::shared_ptr<ScreenViewerChannel> channel) {
    for (;;) {
        co_await frames->ready();
        auto frame = frames->try_pop();
        if (!frame) {
            if (frames->closed()) break;
            continue;
        }
        if (session->stop.fired()) break;
        bool whole = true;
        for (auto& message : *frame) {
            if (!co_await channel->send_binary(std::move(message))) {
                whole = false;
                break;
            }
        }
        if (whole) {
            session->sent_frames.fetch_add(1);
        } else {
            session->full_frame_wanted.store(true);
            session->failed_frames.fetch_add(1);
        }
    }
    // The capture thread sees the closed queue and ends too.
    frames->close();
}

// The viewer learns that it may watch before the first picture, which follows once the message
// has left.
Task<void> start_watching_task(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session,
                               std::shared_ptr<ScreenViewerChannel> channel) {
    co_await channel->send_text(dump_json(screen_consent_given_message(*session)));
    if (session->stop.fired() || session->capture_started.exchange(true)) co_return;
    auto frames = std::make_shared<ScreenFrameQueue>(shares.runtime.executor(), QueueLimits{kFrameQueueItems, SIZE_MAX});
    shares.start_capture_thread(session, frames);
    shares.tasks.spawn("screen-share frames", screen_share_worker_task(frames, session, std::move(channel)));
}

// Once the session watches and has its channel, whichever comes last: the viewer is told, then
// capture starts, each once.
void watch_and_capture(ScreenShares& shares, const std::shared_ptr<ScreenShareSession>& session) {
    if (session->stop.fired() || !session->watching.load()) return;
    auto channel = session->channel.copy();
    if (!channel || session->consent_told.exchange(true)) return;
    shares.tasks.spawn("screen-share start", start_watching_task(shares, session, std::move(channel)));
}

Task<void> screen_share_start(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session) {
    // A session that ends while its question is open (the viewer or the cloud gave up) takes the
    // question back.
    ApprovalPrompt prompt = screen_share_prompt(session->viewer);
    auto asked = shares.ask(std::move(prompt));
    auto stopped = session->stop.wait();
    auto outcome = co_await (std::move(asked) || std::move(stopped));
    const bool approved = outcome.index() == 0 && std::get<0>(outcome);
    if (session->stop.fired()) co_return;
    if (approved) {
        const auto deadline = Clock::now() + shares.timings.window;
        session->deadline.with([&](Clock::time_point& d) { d = deadline; });
        session->control.store(false);
        session->watching.store(true);
        shares.permit.with([&](std::optional<ScreenSharePermit>& p) { p = ScreenSharePermit{session->viewer, deadline, false}; });
        screen_share_status(shares);
        watch_and_capture(shares, session);
    } else {
        screen_share_send(shares, *session, screen_consent_refused_message());
        shares.tasks.spawn("screen-share teardown", p2p_teardown_later_task(shares, session->id));
    }
}

Task<void> screen_share_window_task(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session) {
    for (;;) {
        const auto deadline = session->deadline.copy();
        const auto now = Clock::now();
        if (deadline <= now) break;
        co_await (sleep_for(deadline - now) || session->stop.wait());
        if (session->stop.fired()) co_return;
        // A consent given meanwhile moved the deadline: sleep on.
    }
    screen_share_send(shares, *session, screen_window_over_message());
    co_await (sleep_for(shares.timings.window_over_stop) || session->stop.wait());
    // A session already ended (replaced by a newer one) must not stop its successor.
    if (session->stop.fired()) co_return;
    screen_share_stop(shares);
}

Task<void> screen_share_watch_task(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session) {
    while (!session->stop.fired()) {
        if (session->watching.load()) {
            const uint32_t failed = session->failed_frames.exchange(0);
            const uint32_t sent = session->sent_frames.exchange(0);
            if (failed + sent != 0) {
                const auto next = screen_share_watch_round({session->fps.load(), session->quality.load()}, failed, sent);
                session->fps.store(next.fps);
                session->quality.store(next.quality);
            }
        }
        if (session->idle_check_armed &&
            Clock::now() - session->last_activity.copy() > shares.timings.idle_limit) {
            screen_share_end_if_current(shares, session->id);
            co_return;
        }
        co_await (sleep_for(shares.timings.watch_period) || session->stop.wait());
    }
}

}  // namespace

ScreenShareSession::ScreenShareSession(asio::any_io_executor executor, std::string id_, std::string viewer_,
                                       std::shared_ptr<ShareConnection> connection_, Clock::time_point deadline_,
                                       uint32_t frame_size_limit_)
    : id(std::move(id_)),
      viewer(std::move(viewer_)),
      connection(std::move(connection_)),
      stop(std::move(executor)),
      deadline(deadline_),
      last_activity(Clock::now()),
      frame_size_limit(frame_size_limit_) {}

ScreenShares::ScreenShares(Runtime& runtime_, ScreenShareAsker ask_, ScreenShareNotify notify_, ScreenShareTimings timings_,
                           ScreenCaptureRun capture_)
    : runtime(runtime_),
      ask(std::move(ask_)),
      notify(std::move(notify_)),
      timings(timings_),
      capture(std::move(capture_)),
      tasks(runtime_.executor(), "screenshare") {}

ScreenShares::~ScreenShares() { stop(); }

Json ScreenShares::screen_share_session(Brain&) { return screen_share_session_json(*this); }

void ScreenShares::screen_share_stop(Brain&) { velmora::screen_share_stop(*this); }

bool ScreenShares::stop(std::chrono::steady_clock::duration deadline) {
    std::vector<CaptureThread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        stopping_ = true;
    }
    if (auto session = current.with([](std::shared_ptr<ScreenShareSession>& s) { return std::exchange(s, nullptr); }))
        end_session(session);
    {
        std::lock_guard lock(threads_mutex_);
        threads = std::move(threads_);
        threads_.clear();
    }
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
    tasks.cancel_all();
    return tasks.wait_all(deadline);
}

void ScreenShares::start_capture_thread(std::shared_ptr<ScreenShareSession> session, std::shared_ptr<ScreenFrameQueue> frames) {
    std::vector<CaptureThread> finished;
    {
        std::lock_guard lock(threads_mutex_);
        if (stopping_) {
            frames->close();
            return;
        }
        auto ended = std::partition(threads_.begin(), threads_.end(), [](const CaptureThread& t) { return !t.done->load(); });
        std::move(ended, threads_.end(), std::back_inserter(finished));
        threads_.erase(ended, threads_.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, session = std::move(session), frames = std::move(frames), done] {
            pthread_setname_np(pthread_self(), "screen-share");
            capture(*this, session, frames);
            frames->close();
            done->store(true);
        });
        threads_.push_back(CaptureThread{std::move(thread), std::move(done)});
    }
    for (auto& t : finished) t.thread.join();
}

Json screen_share_session_json(ScreenShares& shares) {
    auto session = shares.current.copy();
    if (!session || !session->watching.load()) return Json();
    Json out = Json::object();
    out["id"] = session->id;
    out["viewer"] = session->viewer;
    out["watching"] = true;
    out["control"] = session->control.load();
    out["seconds_left"] = screen_share_seconds_left(*session);
    return out;
}

void screen_share_status(ScreenShares& shares) {
    if (shares.notify) shares.notify();
}

void screen_share_stop(ScreenShares& shares) {
    shares.permit.with([](std::optional<ScreenSharePermit>& p) { p.reset(); });
    const auto id = screen_share_current_id(shares);
    if (!id) return;
    screen_share_end_if_current(shares, *id);
}

std::optional<std::string> screen_share_current_id(ScreenShares& shares) {
    return shares.current.with([](const std::shared_ptr<ScreenShareSession>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return s->id;
    });
}

void screen_share_end_if_current(ScreenShares& shares, const std::string& id) {
    auto session = shares.current.with([&](std::shared_ptr<ScreenShareSession>& s) -> std::shared_ptr<ScreenShareSession> {
        if (!s || s->id != id) return nullptr;
        return std::exchange(s, nullptr);
    });
    if (!session) return;
    end_session(session);
    screen_share_status(shares);
}

uint64_t screen_share_seconds_left(const ScreenShareSession& session) {
    const auto left = session.deadline.copy() - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

std::shared_ptr<ScreenShareSession> screen_share_open(ScreenShares& shares, std::string id, std::string viewer, bool control,
                                                      std::shared_ptr<ShareConnection> connection) {
    // Control is never granted here, whatever was asked: nothing a viewer sends is carried out.
    (void)control;
    const auto now = Clock::now();
    const auto permit = shares.permit.with([&](const std::optional<ScreenSharePermit>& p) -> std::optional<ScreenSharePermit> {
        if (p && p->viewer == viewer && now < p->deadline) return p;
        return std::nullopt;
    });
    auto session = std::make_shared<ScreenShareSession>(shares.runtime.executor(), std::move(id), std::move(viewer),
                                                        std::move(connection), now + shares.timings.window,
                                                        shares.timings.frame_size_limit);
    if (permit) {
        session->watching.store(true);
        session->control.store(false);
        session->deadline.with([&](Clock::time_point& d) { d = permit->deadline; });
    }
    auto replaced = shares.current.with([&](std::shared_ptr<ScreenShareSession>& s) { return std::exchange(s, session); });
    // Two captures must never run: the session that made way ends now.
    if (replaced) end_session(replaced);
    screen_share_status(shares);
    if (!permit) shares.tasks.spawn("screen-share consent", screen_share_start(shares, session));
    shares.tasks.spawn("screen-share window", screen_share_window_task(shares, session));
    shares.tasks.spawn("screen-share watch", screen_share_watch_task(shares, session));
    return session;
}

void screen_share_channel_open(ScreenShares& shares, const std::shared_ptr<ScreenShareSession>& session,
                               std::shared_ptr<ScreenViewerChannel> channel) {
    const bool first = session->channel.with([&](std::shared_ptr<ScreenViewerChannel>& c) {
        if (c) return false;
        c = std::move(channel);
        return true;
    });
    if (first) watch_and_capture(shares, session);
}

void screen_share_send(ScreenShares& shares, const ScreenShareSession& session, const Json& message) {
    auto channel = session.channel.copy();
    if (!channel) return;
    shares.tasks.spawn("screen-share message", send_text_task(std::move(channel), dump_json(message)));
}

void screen_share_capture_failed(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session) {
    shares.tasks.spawn("screen-share capture failed", capture_failed_task(shares, std::move(session)));
}

ApprovalPrompt screen_share_prompt(const std::string& viewer) {
    const std::string label = "Share your screen";
    const std::string detail = viewer +
                               " is asking to watch this screen from your AI Velmora account. They will see everything "
                               "on your desktop, but cannot type or click.";
    Json args = Json::object();
    args["viewer"] = viewer;
    args["control"] = false;
    return share_question_prompt(ShareQuestion{"AI Velmora — screen sharing", "share_screen", std::move(args), label,
                                               detail, "Share your screen?", label + "?\n\n" + detail});
}

ScreenQuality screen_share_watch_round(ScreenQuality now, uint32_t failed, uint32_t sent) {
    if (failed + sent == 0) return now;
    const uint32_t f = std::clamp<uint32_t>(now.fps == 0 ? 1 : now.fps, 1, 30);
    const uint32_t q = std::clamp<uint32_t>(now.quality, 20, 90);
    ScreenQuality next = now;
    if (uint64_t{5} * failed > sent) {
        if (now.quality > 40) next.quality = q - 8;
        else if (f > 5) next.fps = f - 2;
    } else if (failed == 0) {
        if (f < 15) next.fps = f + 1;
        else if (now.quality < 68) next.quality = q + 2;
    }
    return next;
}

Json screen_consent_given_message(const ScreenShareSession& session) {
    Json m = Json::object();
    m["t"] = "consent";
    m["granted"] = true;
    m["control"] = false;
    m["seconds_left"] = screen_share_seconds_left(session);
    m["audio"] = false;
    m["fps"] = session.fps.load();
    m["quality"] = session.quality.load();
    return m;
}

Json screen_consent_refused_message() {
    Json m = Json::object();
    m["t"] = "consent";
    m["granted"] = false;
    m["control"] = false;
    m["message"] = "The person at that computer did not agree to share their screen.";
    return m;
}

Json screen_window_over_message() {
    Json m = Json::object();
    m["t"] = "stopped";
    m["final"] = true;
    m["reason"] = "The sharing window ended. Ask again to keep going.";
    return m;
}

Json screen_capture_impossible_message() {
    Json m = Json::object();
    m["t"] = "stopped";
    m["reason"] = std::string(kScreenShareNeedsX11);
    return m;
}

void x11_screen_capture_run(ScreenShares& shares, std::shared_ptr<ScreenShareSession> session,
                            std::shared_ptr<ScreenFrameQueue> frames) {
    auto capture = ScreenCapture::open(session->frame_size_limit, std::max<uint32_t>(session->fps.load(), 1));
    if (!capture) {
        log_event("screenshare", "the screen cannot be captured: {}", capture.error());
        screen_share_capture_failed(shares, session);
        return;
    }
    uint32_t number = 0;
    auto next = Clock::now();
    while (!session->stop.fired()) {
        auto frame = (*capture)->grab(session->quality.load(), kGrabLimit);
        if (session->stop.fired()) break;
        if (!frame) {
            log_event("screenshare", "the screen capture stopped: {}", frame.error());
            screen_share_capture_failed(shares, session);
            break;
        }
        // Every picture is whole, so a wish for a whole one is met by the next.
        session->full_frame_wanted.store(false);
        const size_t bytes = frame->jpeg.size();
        auto pushed = frames->try_push(screen_frame_messages(number++, frame->width, frame->height, frame->jpeg),
                                       WhenFull::wait, bytes);
        if (pushed == Pushed::closed) break;
        next += std::chrono::microseconds(1000000 / std::clamp<uint32_t>(session->fps.load(), 1, 30));
        const auto now = Clock::now();
        if (next < now) next = now;
        // Short naps, so a stop is seen within one.
        while (!session->stop.fired() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
    }
}

}  // namespace velmora
