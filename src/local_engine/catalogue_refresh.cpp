#include "local_engine/catalogue_refresh.hpp"

#include <fstream>

#include <fmt/format.h>

#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

std::string local_manifest_url(const Json& settings) {
    std::string base(kBuiltinCloudBaseUrl);
    if (const Json* cloud = json_member(settings, "cloud"); cloud && cloud->is_object()) {
        if (auto configured = json_string_member(*cloud, "baseUrl"); configured && !trim_unicode(*configured).empty())
            base = *configured;
    }
    std::string trimmed(trim_unicode(base));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return trimmed + "/api/desktop/local-models";
}

namespace {

// The HTTP client tells a transfer's failure in lower-case phrases meant to follow a colon;
// anything else it says (a sentence of its own) gives way to `otherwise`.
std::string wire_reason(const std::string& error, std::string_view otherwise) {
    if (!error.empty() && error.front() >= 'a' && error.front() <= 'z') return error;
    return std::string(otherwise);
}

// The list received, or why there is none, as a phrase to follow the refresh failure's colon.
Task<tl::expected<std::vector<LocalModel>, std::string>> fetch_catalogue(LocalEngineState& state,
                                                                        const std::string& url,
                                                                        std::string& received) {
    auto client = HttpClient::create(state.options.http);
    if (!client) co_return tl::unexpected(std::string("the connection could not be set up"));
    HttpRequest request;
    request.url = url;
    request.total_timeout = state.options.refresh_timeout;
    request.follow_redirects = true;
    HttpFailure failure = HttpFailure::none;
    auto response = co_await (*client)->send_classified(std::move(request), failure);
    if (!response) {
        if (failure == HttpFailure::setup) co_return tl::unexpected(std::string("the model list's address is not usable"));
        co_return tl::unexpected(wire_reason(response.error(), "the connection failed"));
    }
    auto text = co_await response->read_text();
    if (!text) co_return tl::unexpected(wire_reason(text.error(), "its answer could not be read"));
    auto models = parse_local_manifest(*text);
    if (models.empty()) co_return tl::unexpected(std::string("its answer was not a usable model list"));
    received = std::move(*text);
    co_return models;
}

}  // namespace

Task<Result<Json>> local_manifest_refresh(std::shared_ptr<LocalEngineState> state) {
    const Json settings = state->app.store->store_read("settings").value_or(Json::object());
    const std::string url = local_manifest_url(settings);
    std::string received;
    auto models = co_await fetch_catalogue(*state, url, received);
    if (models) {
        auto write_file = [&] {
            std::ofstream out(state->manifest_path, std::ios::binary | std::ios::trunc);
            out << received;
        };
        co_await run_blocking(state->runtime.blocking_pool(), write_file);
    }
    auto guard = co_await state->lock.lock();
    if (models) {
        state->fields.catalogue = std::move(*models);
        state->fields.catalogue_builtin = false;
    }
    Json payload = llama_status_json(*state, state->fields);
    payload["refreshError"] =
        models ? std::string()
               : fmt::format("Could not reach AI Velmora to refresh the model list: {}.", models.error());
    payload["builtinList"] = state->fields.catalogue_builtin;
    co_return payload;
}

}  // namespace velmora
