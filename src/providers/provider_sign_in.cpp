#include "providers/provider_sign_in.hpp"

#include <memory>

#include <fmt/format.h>

#include "providers/chatgpt_sign_in.hpp"
#include "providers/sign_in_tokens.hpp"
#include "shell/ipc/commands.hpp"
#include "util/base64.hpp"
#include "util/random_id.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kUnknownProviderText = "Unknown sign-in provider: choose ChatGPT or Google.";
constexpr std::string_view kNoGoogleClientText =
    "Enter the Google OAuth client ID in Settings → Providers before signing in with Google.";

std::string encode(std::string_view s) { return percent_encode_all(s); }

std::string text_setting(const Json& settings, std::string_view key) {
    return json_string_member(settings, key).value_or("");
}

struct Issuer {
    std::string name;         // in sentences: "ChatGPT", "Google"
    std::string record_key;   // "chatgptAuth", "googleAuth"
    std::string authorize_url;
    std::string redirect_uri;
    std::string token_url;
    TokenFormFields exchange;  // without the code, added once it came
};

// The code of the captured answer, or the sentence. The state is checked first: an answer
// that does not carry this sign-in's state is never used, whatever else it holds.
Result<std::string> code_of(const Issuer& issuer, const std::string& captured, const std::string& state) {
    if (url_query_param(captured, "state").value_or("") != state) return fail(std::string(kSignInStateMismatchText));
    if (auto error = url_query_param(captured, "error"); error && !error->empty())
        return fail(fmt::format("{} refused the sign-in ({}).", issuer.name, utf8_lossy(*error)));
    auto code = url_query_param(captured, "code");
    if (!code || code->empty())
        return fail(fmt::format("{} sent no sign-in code. Try again.", issuer.name));
    return std::move(*code);
}

Task<Result<Json>> sign_in_command(const ProviderContext* ctx, const SignInWindowFn* window,
                                   std::shared_ptr<CommandCall> call) {
    const OpenSignInWindow open = [window, command = &call->ctx](std::string url, std::string redirect) {
        return (*window)(*command, std::move(url), std::move(redirect));
    };
    auto done = co_await provider_sign_in(*ctx, open, call->text("provider"));
    if (!done) co_return fail(std::move(done.error()));
    co_return Json{{"ok", true}};
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    return base64url_encode(sha256_bytes(verifier));
}

Pkce make_pkce() {
    Pkce p;
    p.verifier = base64url_encode(secure_random_bytes(32));
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

std::optional<std::string> url_query_param(std::string_view url, std::string_view name) {
    const size_t q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        for (char& c : key) if (c == '+') c = ' ';
        for (char& c : value) if (c == '+') c = ' ';
        if (percent_decode(key) == name) return percent_decode(value);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string chatgpt_authorize_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                                  std::string_view challenge, std::string_view state) {
    return fmt::format(
        "{}/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}"
        "&code_challenge_method=S256&id_token_add_organizations=true&state={}",
        endpoints.chatgpt_sign_in, encode(client_id), encode(kChatGptRedirectUri), encode(kChatGptScopes),
        encode(challenge), encode(state));
}

std::string google_authorize_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                                 std::string_view challenge, std::string_view state) {
    return fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}&code_challenge_method=S256"
        "&state={}&access_type=offline&prompt=consent",
        endpoints.google_authorize, encode(client_id), encode(kGoogleRedirectUri), encode(kGoogleScopes),
        encode(challenge), encode(state));
}

Task<Result<void>> provider_sign_in(const ProviderContext& ctx, const OpenSignInWindow& window, std::string provider) {
    const std::shared_ptr<SignIns>& sign_ins = ctx.sign_ins();
    if (!sign_ins || (provider != "chatgpt" && provider != "google")) co_return fail(std::string(kUnknownProviderText));
    const Json settings = sign_ins->records.load("settings");
    const Pkce pkce = make_pkce();
    const std::string state = base64url_encode(secure_random_bytes(16));

    Issuer issuer;
    std::string client_id, client_secret;
    if (provider == "chatgpt") {
        client_id = chatgpt_client_id(settings);
        issuer = {"ChatGPT", std::string(kChatgptAuthKey), chatgpt_authorize_url(ctx.endpoints(), client_id, pkce.challenge, state),
                  std::string(kChatGptRedirectUri), ctx.endpoints().chatgpt_sign_in + "/oauth/token",
                  {{"grant_type", "authorization_code"},
                   {"redirect_uri", std::string(kChatGptRedirectUri)},
                   {"client_id", client_id},
                   {"code_verifier", pkce.verifier}}};
    } else {
        client_id = std::string(trim_unicode(text_setting(settings, "googleClientId")));
        client_secret = text_setting(settings, "googleClientSecret");
        if (client_id.empty()) co_return fail(std::string(kNoGoogleClientText));
        issuer = {"Google", std::string(kGoogleAuthKey), google_authorize_url(ctx.endpoints(), client_id, pkce.challenge, state),
                  std::string(kGoogleRedirectUri), ctx.endpoints().google_token,
                  {{"grant_type", "authorization_code"},
                   {"redirect_uri", std::string(kGoogleRedirectUri)},
                   {"client_id", client_id},
                   {"client_secret", client_secret},
                   {"code_verifier", pkce.verifier}}};
    }

    auto captured = co_await window(issuer.authorize_url, issuer.redirect_uri);
    if (!captured) co_return fail(std::move(captured.error()));
    auto code = code_of(issuer, *captured, state);
    if (!code) co_return fail(std::move(code.error()));

    TokenFormFields fields = issuer.exchange;
    fields.insert(fields.begin() + 1, {"code", std::move(*code)});
    // Nothing stops a sign-in the user is waiting for but its own time limit.
    StopSignal never(co_await asio::this_coro::executor);
    const std::string reach = fmt::format("Could not reach {} to finish sign-in", issuer.name);
    const std::string refused = fmt::format("{} sign-in failed", issuer.name);
    auto reply = co_await google_token_request(*ctx.client(), issuer.token_url, std::move(fields),
                                               TokenRequestTexts{reach, refused}, never, ctx.timings().token_limit);
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* refresh = json_member(*reply, "refresh_token");
    if (!refresh || !is_truthy(*refresh))
        co_return fail(fmt::format("{} gave no refresh token, so the sign-in would not last. Try again.", issuer.name));

    Json record;
    if (provider == "chatgpt") {
        record = chatgpt_record(*reply, Json::object());
    } else {
        const Json* expires_in = json_member(*reply, "expires_in");
        record = Json::object();
        record["access"] = json_member_or_null(*reply, "access_token");
        record["refresh"] = *refresh;
        record["expires"] = expiry_from_expires_in(expires_in ? *expires_in : Json());
        record["project"] = text_setting(settings, "googleProject");
        record["clientId"] = client_id;
        record["clientSecret"] = client_secret;
    }
    sign_ins->records.save(issuer.record_key, std::move(record));
    co_return Result<void>{};
}

void add_sign_in_commands(CommandTable& t, const ProviderContext& providers, SignInWindowFn window) {
    auto shared = std::make_shared<const SignInWindowFn>(std::move(window));
    t.add_async("provider_sign_in", {{"provider", ArgType::Text}},
                [providers = &providers, shared](std::shared_ptr<CommandCall> call) {
                    return sign_in_command(providers, shared.get(), std::move(call));
                });
}

}  // namespace velmora
