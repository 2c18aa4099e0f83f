#include "providers/google_sign_in.hpp"

#include "platform/async/strand.hpp"
#include "platform/net/http_client.hpp"
#include "providers/reply.hpp"
#include "providers/sign_in_tokens.hpp"
#include "util/js_string.hpp"

namespace velmora {

namespace {

// Only a caller whose run was stopped sees it, and the run reports its own stop.
constexpr std::string_view kSignInStoppedText = "Stopped before the Google sign-in was renewed.";

GoogleAccess access_of(const Json& record) {
    const Json* access = json_member(record, "access");
    return {access ? value_to_string(*access) : std::string(), record_text(record, "project")};
}

TokenFormFields refresh_fields(const Json& record) {
    return {{"grant_type", "refresh_token"},
            {"refresh_token", value_to_string(record.at("refresh"))},
            {"client_id", record_text(record, "clientId")},
            {"client_secret", record_text(record, "clientSecret")}};
}

// The used record with its other members where they were; the three renewed ones are appended
// when it had none.
Json renewed_record(Json record, const Json& reply) {
    const Json* expires_in = json_member(reply, "expires_in");
    Json refresh = auth_refresh_token(reply, record);
    record["access"] = json_member_or_null(reply, "access_token");
    record["refresh"] = std::move(refresh);
    record["expires"] = expiry_from_expires_in(expires_in ? *expires_in : Json());
    return record;
}

}  // namespace

Task<Result<GoogleAccess>> google_access_token(const ProviderContext& ctx, StopSignal& stop) {
    const std::shared_ptr<SignIns>& sign_ins = ctx.sign_ins();
    if (!sign_ins) co_return fail(std::string(kNotSignedInToGoogleText));
    const Json first = sign_ins->records.load(kGoogleAuthKey);
    if (!has_refresh_token(first)) co_return fail(std::string(kNotSignedInToGoogleText));
    if (token_fresh(first)) co_return access_of(first);

    auto guard = co_await on_strand(lock_unless_stopped(sign_ins->google_refresh_lock, stop));
    if (!guard) co_return fail(std::string(kSignInStoppedText));
    // Whoever held the lock before may have refreshed the record meanwhile.
    Json second = sign_ins->records.load(kGoogleAuthKey);
    // Signed out while this caller waited: nothing is refreshed for a sign-in that is gone.
    if (!has_refresh_token(second)) co_return fail(std::string(kNotSignedInToGoogleText));
    Json record = std::move(second);
    const Json used_refresh = json_member_or_null(record, "refresh");
    if (token_fresh(record)) co_return access_of(record);

    auto reply = co_await google_token_request(
        *ctx.client(), ctx.endpoints().google_token, refresh_fields(record),
        TokenRequestTexts{"Could not reach Google to finish sign-in", "Google sign-in failed"}, stop,
        ctx.timings().token_limit);
    if (!reply) co_return fail(std::move(reply.error()));
    Json renewed = renewed_record(std::move(record), *reply);
    GoogleAccess access = access_of(renewed);
    save_renewed_record(sign_ins->records, kGoogleAuthKey, used_refresh, std::move(renewed));
    co_return access;
}

}  // namespace velmora
