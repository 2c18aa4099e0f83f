#pragma once
// The folder shares this computer serves, and those of other computers it has opened: the live
// consumer sessions and the consents given to them, the opened shares, and the tasks that serve,
// ask, keep alive and close, in a task group of their own that exit cancels and awaits. What it
// needs from above comes in as functions: how to ask the person here (the approval sequence) and
// how to tell the side panel (a brain event).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "cloud/approvals.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "shares/mount_records.hpp"
#include "shares/share_records.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

class Store;

// Every wait a test would sit through, and the bounds of one session's work.
struct SharesTimings {
    std::chrono::milliseconds refuse_close{400};  // a refused consent's error, then the end
    // A consumer whose channel has not come this long after the answer is not coming.
    std::chrono::milliseconds channel_open_limit{60000};
    size_t max_running = 16;   // requests of one session served at once
    size_t max_waiting = 256;  // and waiting their turn; one more ends the session
};

// Asks the person at this computer; true only when they agreed.
using ShareAsker = std::function<Task<bool>(ApprovalPrompt)>;
// Hands one brain event to the side panel.
using ShareEmitter = std::function<void(Json)>;
// Tells the pages of a change the share list made to the store (its change set).
using ShareStoreNotifier = std::function<void(Json changes)>;

class Shares {
public:
    Shares(Runtime& runtime, Store& store, ShareEmitter emit, ShareAsker ask, SharesTimings timings = {},
           ShareClock clock = steady_share_clock(), ShareStoreNotifier stored = {});
    ~Shares();
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    // Cancels every task and waits for them at most `deadline`; true when all ended.
    bool stop(std::chrono::steady_clock::duration deadline = std::chrono::seconds(2));

    Runtime& runtime;
    Store& store;
    const ShareEmitter emit;
    const ShareAsker ask;
    const SharesTimings timings;
    const ShareClock clock;
    const ShareStoreNotifier stored;

    // Never held together, never across a wait.
    Locked<ShareSessionList> sessions;  // in order of creation
    Locked<ShareGrantList> grants;
    // Other computers' shares opened here.
    Mounts mounts;

    TaskGroup tasks;
};

}  // namespace velmora
