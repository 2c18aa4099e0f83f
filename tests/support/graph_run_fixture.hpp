#pragma once
// A brain on a memory-only store with the real workflow engine: the real script helper of the
// build, no desktop notifications, and retry pauses recorded instead of waited. Runs go through
// run_graph and are awaited on the test thread; the recording mirror sees every brain event.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/brain_fixture.hpp"
#include "support/script_helper.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/run/run_loop.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora::testing {

// The engine's retry pauses, recorded and returned at once.
class RecordedPauses {
public:
    RetryWait wait() const {
        return [state = state_](std::chrono::milliseconds pause) { return record(state, pause); };
    }
    std::vector<int64_t> pauses() const {
        std::lock_guard lock(state_->mutex);
        return state_->pauses;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<int64_t> pauses;
    };
    static Task<void> record(std::shared_ptr<State> state, std::chrono::milliseconds pause) {
        std::lock_guard lock(state->mutex);
        state->pauses.push_back(pause.count());
        co_return;
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class GraphRunFixture : public BrainFixture {
protected:
    static Json parse(const std::string& text) { return parse_json(text).value(); }

    void store_graphs(const Json& graphs) { write_local({{"workflowGraphs", graphs}}); }

    // Runs the stored graph at `index` and answers its record (none when refused).
    std::optional<Json> run_stored(size_t index, std::string source = "manual", Json input = Json::object(),
                                   std::optional<std::string> start = std::nullopt) {
        const Json graph = store->store_get("workflowGraphs").at(index);
        return run_task(run_graph(brain, engine, std::move(source), std::move(start), graph, std::move(input)));
    }

    // Stores the graph alone and runs it.
    Json run_alone(const Json& graph, std::string source = "manual", Json input = Json::object()) {
        store_graphs(Json::array({graph}));
        return run_stored(0, std::move(source), std::move(input)).value_or(Json());
    }

    // The stored run history of a graph, newest first.
    Json runs_of(const std::string& graph_id) const {
        const Json history = store->store_get("workflowRuns");
        const Json* runs = json_member(history, graph_id);
        return runs ? *runs : Json::array();
    }

    // The events of the given types, in order.
    std::vector<Json> events_of(std::initializer_list<const char*> types) const {
        std::vector<Json> out;
        for (const Json& e : mirror->events())
            for (const char* t : types)
                if (json_string_member(e, "type") == t) out.push_back(e);
        return out;
    }

    // Waits until the mirror has seen an event of this type with the member `key` equal to
    // `value`; the deadline only keeps a broken test from hanging.
    bool wait_for_event(const std::string& type, const std::string& key, const Json& value) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            for (const Json& e : mirror->of_type(type))
                if (const Json* v = json_member(e, key); v && json_equal(*v, value)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, script_helper_program()};
    RecordedPauses pauses;
    GraphRunServices engine{scripts, nullptr, std::chrono::milliseconds(200), pauses.wait()};
};

}  // namespace velmora::testing
