#pragma once
// Retry timing for tests: every back-off or server wait is recorded and returns at once, so a
// test checks the exact waits without sleeping through them.
#include <memory>
#include <mutex>
#include <vector>

#include "providers/retry.hpp"

namespace velmora::testing {

class RecordedWaits {
public:
    // Waits recorded instead of slept; back-offs from `backoff` (the real jittered ones when
    // empty); HTTP dates read against `clock_ms` (the real clock when empty).
    RetryTiming timing(std::function<uint64_t(uint32_t)> backoff = {}, std::function<uint64_t()> clock_ms = {}) const {
        RetryTiming t;
        t.backoff = std::move(backoff);
        t.clock_ms = std::move(clock_ms);
        t.wait = [state = state_](uint64_t ms, StopSignal& stop) { return record(state, ms, &stop); };
        return t;
    }

    std::vector<uint64_t> waits() const {
        std::lock_guard lock(state_->mutex);
        return state_->waits;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<uint64_t> waits;
    };

    static Task<WaitOutcome> record(std::shared_ptr<State> state, uint64_t ms, StopSignal* stop) {
        {
            std::lock_guard lock(state->mutex);
            state->waits.push_back(ms);
        }
        co_return stop->fired() ? WaitOutcome::stopped : WaitOutcome::elapsed;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::testing
