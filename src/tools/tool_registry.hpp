#pragma once
// The one table that knows every built-in tool: each owning module registers its tools here
// with the services it needs captured, so whoever runs a tool needs only this table.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "tools/mcp_route.hpp"
#include "util/json.hpp"

namespace velmora {

// What every tool gives back: a text for the model and, for screenshots only, an image
// {"mediaType", "data" (base64)}.
struct ToolOutput {
    std::string text;
    std::optional<Json> image;
};

// args: the call's argument object ({} when the model sent null); settings: the caller's
// effective settings. A tool never fails towards its caller: failures are texts.
using ToolExecutor = std::function<Task<ToolOutput>(Json args, Json settings)>;

// For a tool that only some calls make risky: the question to ask about this call when the
// permission mode is "ask" (what it would do, in a sentence's words), or none when the call
// needs no question. The rules' own decision still comes first: a denied call stays denied.
using ToolQuestion = std::function<std::optional<std::string>(const Json& args)>;

// The waits of the tools, passed to the modules that register tools so that tests can shorten
// them; the defaults are the real ones.
struct ToolTimings {
    std::chrono::milliseconds page_load{15000};  // after navigate and go_back
    std::chrono::milliseconds page_settle{500};  // after a page reported its load
    std::chrono::milliseconds wait_unit{1000};   // one second of the wait tool
    std::chrono::milliseconds mcp_call{30000};   // one MCP tools/call
};

// The registry holds only the tools' bodies: the permission rules, the confirmations and the
// system-action gate of the desktop tools are applied around them by execute_tool and
// run_tool_call (tool_executor.hpp, tool_runner.hpp), so a body never gates itself.
class ToolRegistry {
public:
    // A second registration under the same name replaces the first.
    void add(std::string name, ToolExecutor executor) { executors_[std::move(name)] = std::move(executor); }

    void add_question(std::string name, ToolQuestion question) { questions_[std::move(name)] = std::move(question); }
    const ToolQuestion* find_question(std::string_view name) const {
        auto it = questions_.find(name);
        return it == questions_.end() ? nullptr : &it->second;
    }

    // Exact, case-sensitive match; nullptr for any other name.
    const ToolExecutor* find(std::string_view name) const {
        auto it = executors_.find(name);
        return it == executors_.end() ? nullptr : &it->second;
    }

    // Where names of MCP tools go; the unconnected route until the MCP client sets its own.
    void set_mcp_route(std::shared_ptr<McpToolRoute> route) { mcp_ = std::move(route); }
    const std::shared_ptr<McpToolRoute>& mcp_route() const { return mcp_; }

private:
    std::map<std::string, ToolExecutor, std::less<>> executors_;
    std::map<std::string, ToolQuestion, std::less<>> questions_;
    std::shared_ptr<McpToolRoute> mcp_ = unconnected_mcp_route();
};

}  // namespace velmora
