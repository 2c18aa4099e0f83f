#include "shares/shares.hpp"

namespace velmora {

Shares::Shares(Runtime& runtime, Store& store, ShareEmitter emit, ShareAsker ask, SharesTimings timings, ShareClock clock,
               ShareStoreNotifier stored)
    : runtime(runtime), store(store), emit(std::move(emit)), ask(std::move(ask)), timings(timings),
      clock(clock ? std::move(clock) : steady_share_clock()), stored(std::move(stored)), tasks(runtime.executor(), "fsshare") {}

Shares::~Shares() { stop(); }

bool Shares::stop(std::chrono::steady_clock::duration deadline) {
    tasks.cancel_all();
    return tasks.wait_all(deadline);
}

}  // namespace velmora
