#include "providers/context.hpp"

namespace velmora {

Task<Result<std::string>> ProviderContext::cloud_access_token() const {
    if (!cloud_token_)
        co_return fail("Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.");
    co_return co_await cloud_token_();
}

Task<ProviderResult<HttpResponse>> send_for_reply(const ProviderContext& ctx, const RequestBuilderFn& builder,
                                                  std::string_view label, StopSignal& stop) {
    const auto& t = ctx.timings();
    auto response = co_await send_with_retry(builder, t.attempt_limit_ms, label, t.retries, stop, t.retry);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    if (response->status() < 200 || response->status() > 299) {
        const ProviderFailureKind kind = failure_kind_of_status(response->status());
        std::string message = co_await provider_error_message(std::move(*response), stop, t.body_limit_ms);
        if (stop.fired()) co_return provider_stopped();
        co_return provider_fail(std::move(message), kind);
    }
    co_return std::move(*response);
}

bool save_renewed_record(const SignInRecords& records, std::string_view key, const Json& used_refresh, Json renewed) {
    if (records.save_if_refresh) return records.save_if_refresh(key, used_refresh, std::move(renewed));
    if (!json_equal(json_member_or_null(records.load(key), "refresh"), used_refresh)) return false;
    records.save(key, std::move(renewed));
    return true;
}

}  // namespace velmora
