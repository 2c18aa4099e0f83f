#pragma once
// A brain with a tool registry of small recording tools, for the tests of the tool call road:
// the runner, the executor, the system-action gate and the confirmations. Every brain event
// reaches the fixture's recording mirror, so the tests read what the side panel would see.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "brain/brain.hpp"
#include "providers/reply.hpp"
#include "support/brain_fixture.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_registry.hpp"

namespace velmora::testing {

// What the recording tools were called with, in call order: "name args".
class ToolCalls {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline ToolCall tool_call(std::string id, std::string name, Json args) {
    ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    call.args = std::move(args);
    return call;
}

inline Task<ToolOutput> recording_tool(std::shared_ptr<ToolCalls> calls, std::string name, ToolOutput output, Json args) {
    calls->add(name + " " + dump_json(args));
    co_return output;
}

class ToolCallFixture : public BrainFixture {
protected:
    // A tool whose body records its call and answers `output`.
    void add_tool(const std::string& name, ToolOutput output = {"done", std::nullopt}) {
        registry->add(name, [calls = calls, name, output](Json args, Json) {
            return recording_tool(calls, name, output, std::move(args));
        });
        set_tool_registry(*brain, registry);
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
    }

    // The questions pending once there are `n` of them; fails the test after ten seconds.
    std::vector<PendingConfirmationInfo> wait_for_pending(size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto list = pending_confirmation_list(*brain);
            if (list.size() >= n || std::chrono::steady_clock::now() > until) {
                EXPECT_EQ(list.size(), n) << "questions pending";
                return list;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The types of the brain events so far, in order.
    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        for (const auto& e : mirror->events()) out.push_back(json_string_member(e, "type").value_or("?"));
        return out;
    }

    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<ToolCalls> calls = std::make_shared<ToolCalls>();
};

}  // namespace velmora::testing
