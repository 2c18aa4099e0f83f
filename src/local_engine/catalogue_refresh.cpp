#include "local_engine/catalogue_refresh.hpp"

#include <fstream>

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

Task<Result<Json>> local_manifest_refresh(std::shared_ptr<LocalEngineState> state) {
    const Json settings = state->app.store->store_read("settings").value_or(Json::object());
    std::optional<std::string> received;
    if (auto client = HttpClient::create(state->options.http)) {
        HttpRequest request;
        request.url = local_manifest_url(settings);
        request.total_timeout = state->options.refresh_timeout;
        request.follow_redirects = true;
        if (auto response = co_await (*client)->send(std::move(request))) {
            if (auto text = co_await response->read_text()) received = std::move(*text);
        }
    }
    if (received) {
        auto models = parse_local_manifest(*received);
        if (!models.empty()) {
            auto write_file = [&] {
                std::ofstream out(state->manifest_path, std::ios::binary | std::ios::trunc);
                out << *received;
            };
            co_await run_blocking(state->runtime.blocking_pool(), write_file);
            auto guard = co_await state->lock.lock();
            state->fields.catalogue = std::move(models);
        }
    }
    co_return co_await status_payload(*state);
}

}  // namespace velmora
