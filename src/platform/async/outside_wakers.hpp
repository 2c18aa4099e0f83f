#pragma once
// Threads of their own (a network thread, a media pipeline's) that wake coroutines of a runtime.
// Dropping the runtime's pending work frees what its coroutines wait on, and a wake-up that
// comes after that (a channel's try_send) lands on freed memory. So such a thread registers with
// the execution context of the coroutines it wakes, and Runtime::shutdown stops every one of them
// first, while its workers still run: what the thread would still wake ends the ordinary way.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace velmora {

namespace asio = boost::asio;

class OutsideWaker {
public:
    virtual ~OutsideWaker() = default;
    // Ends what it would still wake and returns once none of its threads runs any more.
    virtual void stop_waking() = 0;
};

// The outside wakers of one execution context (the runtime's io_context).
class OutsideWakers : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit OutsideWakers(asio::execution_context& context) : asio::execution_context::service(context) {}

    // False once the wakers have been stopped: the caller must not start anything that wakes.
    bool add(const std::shared_ptr<OutsideWaker>& waker);
    // Stops every registered waker, the latest first; every later add fails.
    void stop_all();

private:
    // The context's own shutdown, for a context that no Runtime stops.
    void shutdown() override { stop_all(); }

    std::mutex mutex_;
    std::vector<std::weak_ptr<OutsideWaker>> wakers_;
    bool stopped_ = false;
};

// The outside wakers of the context that `executor` runs on.
inline OutsideWakers& outside_wakers(const asio::any_io_executor& executor) {
    return asio::use_service<OutsideWakers>(asio::query(executor, asio::execution::context));
}

}  // namespace velmora
