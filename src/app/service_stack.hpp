#pragma once
// The program's services in the order they were set up, each with how it stops. Exit stops them
// in the reverse order, so a service stops before whatever it was built on; a set-up that fails
// half-way stops what it had started the same way.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/runtime.hpp"

namespace velmora {

class ServiceStack {
public:
    // Coroutine stops run on `executor`.
    explicit ServiceStack(asio::any_io_executor executor);
    ServiceStack(const ServiceStack&) = delete;
    ServiceStack& operator=(const ServiceStack&) = delete;

    // A stop that bounds its own waits.
    void push(std::string name, std::function<void()> stop);
    // A stop awaited for at most `deadline`; past it the next entry stops and this one is left to
    // the runtime's shutdown. `stop` returns the task: a plain function calling a named
    // coroutine, not a coroutine lambda, whose captures would go with the entry.
    void push_coroutine(std::string name, std::function<Task<void>()> stop, std::chrono::milliseconds deadline);

    // Stops every entry, the last pushed first, and empties the stack. A stop that throws or
    // passes its deadline is logged and the others stop all the same. Blocks the calling thread:
    // never call it from a runtime worker.
    void stop_all();

    // The entries' names in the order they were pushed.
    std::vector<std::string> names() const;

private:
    struct Entry {
        std::string name;
        std::function<void()> stop;
        std::function<Task<void>()> coroutine;
        std::chrono::milliseconds deadline{0};
    };

    asio::any_io_executor executor_;
    std::vector<Entry> entries_;
};

}  // namespace velmora
