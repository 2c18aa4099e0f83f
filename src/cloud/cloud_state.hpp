#pragma once
// What the brain keeps for the requests from outside this computer while the program runs, apart
// from the link itself (cloud/link_state.hpp): the local bridge client's slot and port, the
// approval scope of remote requests, the cloud mirror of the brain's events, the last call
// notice, the running remote requests and what the requests use of the desktop. The brain holds
// it as `Brain::cloud`; each part has a lock of its own, held for a few reads or writes and never
// across a wait.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channels.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

class Brain;
class CloudMirror;
class DesktopNotifier;
class MessageDialogs;

// How long the person at this computer has to answer a request from outside.
inline constexpr std::chrono::milliseconds kApprovalDeadline{240000};

// How much of a flood of requests from outside reaches the person at this computer.
struct ApprovalLimits {
    // Questions on screen at one time, cards and dialogs together; the rest wait in order.
    size_t shown_at_once = 5;
    // Between two desktop notifications about questions.
    std::chrono::milliseconds notification_gap{10000};
    // Between two times an incoming call brings the main window forward (and notifies).
    std::chrono::milliseconds ring_gap{10000};
    // A burst of arrivals changes the side panel's waiting line once, this long after its first.
    std::chrono::milliseconds waiting_line_delay{100};
};

// What the requests from outside use of the desktop, set by the set-up before the brain starts.
// Without a notifier nothing is announced; without dialogs a question that would need one is
// refused.
struct CloudDesktop {
    const DesktopNotifier* notifier = nullptr;
    MessageDialogs* dialogs = nullptr;
    // Unminimizes the "main" window and shows it without taking the focus; callable from any
    // thread.
    std::function<void()> show_main_window;
    // Counted from the request's arrival, the time it waited for its turn included.
    std::chrono::milliseconds approval_deadline = kApprovalDeadline;
    ApprovalLimits limits;
};

// A request from outside that waits for its question to be shown.
struct WaitingQuestion {
    explicit WaitingQuestion(asio::any_io_executor ex) : turn(std::move(ex)) {}
    StopSignal turn;     // fired when its question may be shown
    bool shown = false;  // it holds one of the places on screen (under the line's lock)
};

// The questions from outside: how many are on screen, the others in order of arrival, and when
// the person was last drawn to them.
struct QuestionLine {
    size_t shown = 0;
    std::deque<std::shared_ptr<WaitingQuestion>> waiting;
    std::optional<std::chrono::steady_clock::time_point> last_notification;
    size_t told_waiting = 0;  // the number the side panel's waiting line says
    bool telling = false;     // a change of that line is on its way
};

// The last incoming call the cloud announced, kept so that a panel opened moments later still
// rings.
struct CallNotice {
    Json event;  // the "call_ring" event as it went out
    std::chrono::steady_clock::time_point at;
};

// How many lines about requests from outside wait for a side panel that is not there; past it
// the oldest goes.
inline constexpr size_t kUnseenOutsideLines = 50;

struct BridgeSlot {
    uint64_t generation = 0;  // raised by every start and stop of the bridge client
    // The running client task's abort switch; none while no client runs.
    std::shared_ptr<StopSignal> abort;
};

struct CloudState {
    Locked<BridgeSlot> bridge;
    std::atomic<uint32_t> bridge_port{0};  // of the running bridge client, 0 when none runs
    Locked<std::string> approval_scope{std::string("all")};  // of remote requests
    Locked<std::shared_ptr<CloudMirror>> cloud_mirror;
    Locked<std::optional<CallNotice>> last_call_notice;  // present while the cloud mirrors the agent
    // The notices of requests from outside that ran without a question while no side panel was
    // attached, oldest first, for the next panel that attaches.
    Locked<std::deque<Json>> unseen_outside_lines;
    // When an incoming call last brought the main window forward.
    Locked<std::optional<std::chrono::steady_clock::time_point>> last_ring;
    // The cancel signal of each remote request that can be cancelled, by request id.
    Locked<std::map<std::string, std::shared_ptr<StopSignal>>> remote_requests;
    Locked<CloudDesktop> desktop;
    Locked<QuestionLine> questions;
};

// The side panel's line about questions waiting for a place on screen: the brain event
// {type "questions_waiting", count, text}; count 0 takes the line away.
Json questions_waiting_event(size_t count);
// That event for the questions waiting now, when any are (for a panel that has just connected).
std::optional<Json> current_questions_waiting(Brain& brain);

// The last call notice when it arrived at most `max_age` before `now` (exactly `max_age` still
// counts); an older one is cleared and none is returned.
std::optional<Json> take_recent_call_notice(Brain& brain, std::chrono::steady_clock::time_point now,
                                            std::chrono::milliseconds max_age = std::chrono::seconds(45));

// The notices kept for a panel that was not there, oldest first; the list is empty afterwards.
std::vector<Json> take_unseen_outside_lines(Brain& brain);

}  // namespace velmora
