#include "providers/chatgpt_sign_in.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "platform/net/http_client.hpp"
#include "providers/google_sign_in.hpp"
#include "providers/reply.hpp"
#include "providers/sign_in_tokens.hpp"
#include "util/base64.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// Only a caller whose run was stopped sees it, and the run reports its own stop.
constexpr std::string_view kSignInStoppedText = "Stopped before the ChatGPT sign-in was renewed.";

ChatGptAccess access_of(const Json& record) {
    const Json* access = json_member(record, "access");
    return {access ? value_to_string(*access) : std::string(), record_text(record, "accountID")};
}

HttpRequest refresh_request(const ProviderContext& ctx, const Json& record, const std::string& client_id) {
    Json body = Json::object();
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = json_member_or_null(record, "refresh");
    body["client_id"] = client_id;
    HttpRequest request = HttpRequest::post_json(ctx.endpoints().chatgpt_sign_in + "/oauth/token", body,
                                                 {{"accept", "application/json"}});
    return request;
}

}  // namespace

std::string chatgpt_client_id(const Json& settings) {
    const std::string configured = json_string_member(settings, "chatgptClientId").value_or("");
    const std::string_view trimmed = trim_unicode(configured);
    return trimmed.empty() ? std::string(kDefaultChatGptClientId) : std::string(trimmed);
}

Json id_token_claims(std::string_view id_token) {
    const size_t first = id_token.find('.');
    if (first == std::string_view::npos) return Json::object();
    std::string_view rest = id_token.substr(first + 1);
    const std::string_view piece = rest.substr(0, rest.find('.'));
    if (piece.empty()) return Json::object();
    auto bytes = base64url_decode(piece);
    if (!bytes) return Json::object();
    if (!is_valid_utf8(*bytes)) return Json::object();
    auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

std::string chatgpt_account_id(std::string_view id_token, std::string_view stored) {
    const Json claims = id_token_claims(id_token);
    if (const Json* id = json_member(claims, "chatgpt_account_id"); id && is_truthy(*id)) return value_to_string(*id);
    if (const Json* auth = json_member(claims, kChatGptAuthClaim)) {
        if (const Json* id = json_member(*auth, "chatgpt_account_id"); id && is_truthy(*id))
            return value_to_string(*id);
    }
    if (const Json* orgs = json_member(claims, "organizations"); orgs && orgs->is_array() && !orgs->empty()) {
        const Json& org = (*orgs)[0];
        if (is_truthy(org)) {
            if (const Json* id = json_member(org, "id"); id && is_truthy(*id)) return value_to_string(*id);
        }
    }
    return std::string(stored);
}

Json chatgpt_record(const Json& reply, const Json& old_record) {
    const Json* id_token = json_member(reply, "id_token");
    const std::string token_text = id_token && is_truthy(*id_token) ? value_to_string(*id_token) : std::string();
    const Json* expires_in = json_member(reply, "expires_in");
    Json record = Json::object();
    record["access"] = json_member_or_null(reply, "access_token");
    record["refresh"] = auth_refresh_token(reply, old_record);
    record["expires"] = expiry_from_expires_in(expires_in ? *expires_in : Json());
    record["accountID"] = chatgpt_account_id(token_text, record_text(old_record, "accountID"));
    return record;
}

Task<Result<ChatGptAccess>> chatgpt_auth(const ProviderContext& ctx, StopSignal& stop) {
    const std::shared_ptr<SignIns>& sign_ins = ctx.sign_ins();
    if (!sign_ins) co_return fail(std::string(kNotSignedInToChatGptText));
    const Json first = sign_ins->records.load(kChatgptAuthKey);
    if (!has_refresh_token(first)) co_return fail(std::string(kNotSignedInToChatGptText));
    if (token_fresh(first)) co_return access_of(first);

    auto guard = co_await on_strand(lock_unless_stopped(sign_ins->chatgpt_refresh_lock, stop));
    if (!guard) co_return fail(std::string(kSignInStoppedText));
    Json second = sign_ins->records.load(kChatgptAuthKey);
    // Signed out while this caller waited: nothing is refreshed for a sign-in that is gone.
    if (!has_refresh_token(second)) co_return fail(std::string(kNotSignedInToChatGptText));
    Json record = std::move(second);
    const Json used_refresh = json_member_or_null(record, "refresh");
    if (token_fresh(record)) co_return access_of(record);

    const std::string client_id = chatgpt_client_id(sign_ins->records.load("settings"));
    auto reply = co_await send_token_request(*ctx.client(), refresh_request(ctx, record, client_id), stop,
                                             ctx.timings().token_limit);
    if (!reply) {
        if (stop.fired()) co_return fail(std::string(kSignInStoppedText));
        co_return fail(fmt::format("Could not reach OpenAI sign-in ({}). Check your connection.",
                                   without_full_stop(reply.error())));
    }
    const Json* token = json_member(reply->body, "access_token");
    if (reply->status < 200 || reply->status > 299 || !token || !is_truthy(*token))
        co_return fail(std::string(kChatGptSignInExpiredText));
    Json renewed = chatgpt_record(reply->body, record);
    ChatGptAccess access = access_of(renewed);
    save_renewed_record(sign_ins->records, kChatgptAuthKey, used_refresh, std::move(renewed));
    co_return access;
}

}  // namespace velmora
