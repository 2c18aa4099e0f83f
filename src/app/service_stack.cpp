#include "app/service_stack.hpp"

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/task_group.hpp"
#include "platform/log.hpp"

namespace velmora {

ServiceStack::ServiceStack(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void ServiceStack::push(std::string name, std::function<void()> stop) {
    entries_.push_back(Entry{std::move(name), std::move(stop), nullptr, {}});
}

void ServiceStack::push_coroutine(std::string name, std::function<Task<void>()> stop, std::chrono::milliseconds deadline) {
    entries_.push_back(Entry{std::move(name), nullptr, std::move(stop), deadline});
}

void ServiceStack::stop_all() {
    std::vector<Entry> entries = std::exchange(entries_, {});
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        try {
            if (it->stop) {
                it->stop();
                continue;
            }
            auto done = asio::co_spawn(asio::make_strand(executor_), it->coroutine(), asio::use_future);
            if (done.wait_for(it->deadline) != std::future_status::ready) {
                log_event("app", "{} did not stop in time", it->name);
                continue;
            }
            done.get();
        } catch (...) {
            log_task_failure("app", "stopping " + it->name, std::current_exception());
        }
    }
}

std::vector<std::string> ServiceStack::names() const {
    std::vector<std::string> names;
    for (const Entry& entry : entries_) names.push_back(entry.name);
    return names;
}

}  // namespace velmora
