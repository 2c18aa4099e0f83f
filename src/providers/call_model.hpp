#pragma once
// The model call: picks the provider from the settings, checks it can be used, cleans the
// history and tries the candidate models in turn, falling back to the next one when a failure
// looks temporary or quota-bound. Also the helpers the streamed call of the agent turn shares.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channels.hpp"
#include "providers/context.hpp"
#include "providers/keys.hpp"
#include "providers/reply.hpp"
#include "providers/retry.hpp"
#include "providers/sse.hpp"
#include "util/json.hpp"

namespace velmora {

struct ModelRequest {
    const ProviderContext& providers;
    Json settings;                     // the effective settings
    Json messages = Json::array();     // conversation messages, oldest first
    Json tools = Json::array();        // tool definitions {name, description, parameters}
    std::string system;                // the system prompt
    std::shared_ptr<StopSignal> stop;  // none: the call cannot be stopped
};

// One non-streamed model call with fallback models. The reply's fallback fields are set when
// a candidate after the first answered.
Task<ProviderResult<ModelReply>> call_model(const ModelRequest& request);

struct StreamRequest {
    const ProviderContext& providers;
    Json settings;
    Json messages = Json::array();
    Json tools = Json::array();
    std::string system;
    StopSignal& stop;
    DeltaSink answer;    // answer text as it arrives
    DeltaSink thinking;  // reasoning text as it arrives; may be empty
};

// One streamed model call with fallback models: answer and reasoning pieces reach their sinks
// as the model writes them. Another candidate is tried only while no answer text was shown.
Task<ProviderResult<ModelReply>> stream_model(const StreamRequest& request);

// Nothing when the provider can be called, else the sentence to show.
std::optional<std::string> check_provider_ready(const Json& settings, const std::string& key);

// A copy in which assistant messages that only echo tool calls and results lose their text.
Json clean_history(const Json& messages);

// The configured model (trimmed) or the key's default; empty when neither.
std::string default_model(const Json& settings, const std::string& key);

// Ordered candidate models, without empty or repeated ids.
std::vector<std::string> model_candidates(const Json& settings, const std::string& key);

// Whether the next candidate should be tried after this failure.
bool is_fallback_error(const ProviderFailure& failure);

// A sink that drops every piece.
void ignore_delta(std::string_view piece);

}  // namespace velmora
