#pragma once
// The one table that knows every built-in tool: each owning module registers its tools here
// with the services it needs captured, so whoever runs a tool needs only this table.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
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

class ToolRegistry {
public:
    // A second registration under the same name replaces the first.
    void add(std::string name, ToolExecutor executor) { executors_[std::move(name)] = std::move(executor); }

    // Exact, case-sensitive match; nullptr for any other name.
    const ToolExecutor* find(std::string_view name) const {
        auto it = executors_.find(name);
        return it == executors_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, ToolExecutor, std::less<>> executors_;
};

}  // namespace velmora
