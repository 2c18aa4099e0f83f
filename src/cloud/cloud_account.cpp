#include "cloud/cloud_account.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/session.hpp"
#include "platform/net/http_client.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"

namespace velmora {

namespace {

constexpr std::string_view kSessionGoneText = "Your AI Velmora session expired — sign in again.";
constexpr std::string_view kDemoEndedText = "The demo session ended — link this computer to keep chatting.";
constexpr std::string_view kLinkExpiredText = "Your AI Velmora link expired — link this computer again.";
constexpr double kStaleMarginMs = 60000;
constexpr double kDefaultLifetimeMs = 900000;
constexpr CloudTextBound kRenewalBounds[] = {{"access_token", "an access token", kCloudTokenLimit}};

const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null;
    const Json* v = json_member(object, key);
    return v ? *v : null;
}

// The session's token while it has more than a minute left.
std::optional<std::string> fresh_token(const Json& session) {
    const Json& token = member_or_null(session, "accessToken");
    const Json& expires = member_or_null(session, "expiresAt");
    if (!is_truthy(token) || !is_truthy(expires)) return std::nullopt;
    if (!(value_to_number(expires) - static_cast<double>(now_ms()) > kStaleMarginMs)) return std::nullopt;
    return value_to_string(token);
}

struct Renewal {
    Json session;      // as it stood when the renewal began
    std::string base;  // where the request goes, and the new session's baseUrl
};

// The token request and what its answer makes of the stored session. Runs under the lock.
Task<Result<std::string>> renew(CloudAccount& account, Renewal renewal) {
    const Json& session = renewal.session;
    Json body = Json::object();
    body["device_id"] = value_to_string(member_or_null(session, "deviceId"));
    body["refresh_token"] = value_to_string(member_or_null(session, "refreshToken"));
    auto response = co_await account.http->send(HttpRequest::post_json(renewal.base + "/api/devices/token", body));
    if (!response) co_return fail(fmt::format("Could not reach AI Velmora: {}.", response.error()));
    const int status = response->status();
    if (status == 401 || status == 403) {
        cloud_session_clear(account.app);
        co_return fail(std::string(kLinkExpiredText));
    }
    if (status < 200 || status > 299)
        co_return fail(fmt::format("AI Velmora could not renew the link ({}). Trying again shortly.", status));
    auto parsed = co_await response->read_json();
    const Json reply = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    const Json& token = member_or_null(reply, "access_token");
    if (!is_truthy(token)) {
        cloud_session_clear(account.app);
        co_return fail(std::string(kLinkExpiredText));
    }
    // The session is kept: its refresh token may bring a token this computer can take next time.
    if (auto refused = oversized_cloud_text(reply, kRenewalBounds, "so the link was not renewed. Trying again shortly."))
        co_return fail(std::move(*refused));

    const double seconds = value_to_number(member_or_null(reply, "expires_in_seconds"));
    const double lifetime = seconds == 0 || std::isnan(seconds) ? kDefaultLifetimeMs : 1000 * seconds;
    Json renewed = session;
    renewed["baseUrl"] = renewal.base;
    renewed["accessToken"] = token;
    renewed["expiresAt"] = number_to_value(static_cast<double>(now_ms()) + lifetime);
    // Written only while the stored session is still the one renewed: a new link made while
    // the request was out is never overwritten by the old link's token.
    const Json& used = member_or_null(session, "refreshToken");
    Json changes = account.app.store->store_update("local", "cloudSession", [&](std::optional<Json> current) -> std::optional<Json> {
        if (!current || !current->is_object() || !json_equal(member_or_null(*current, "refreshToken"), used))
            return std::nullopt;
        return renewed;
    });
    notify_storage_changed(account.app, "local", std::move(changes));
    co_return value_to_string(token);
}

Task<Result<std::string>> renew_when_due(CloudAccount& account) {
    auto guard = co_await account.renewal.lock();
    const auto session = cloud_session_load(*account.app.store);
    if (!session) co_return fail(std::string(kSessionGoneText));
    if (auto token = fresh_token(*session)) co_return std::move(*token);
    if (is_truthy(member_or_null(*session, "demo"))) {
        cloud_session_clear(account.app);
        co_return fail(std::string(kDemoEndedText));
    }
    if (!is_truthy(member_or_null(*session, "refreshToken")) || !is_truthy(member_or_null(*session, "deviceId"))) {
        cloud_session_clear(account.app);
        co_return fail(std::string(kLinkExpiredText));
    }
    const auto base = cloud_token_base(*account.app.store);
    if (!base || !cloud_token_may_go_to(*base)) co_return fail(std::string(kCloudNeedsHttpsText));
    Renewal renewal{*session, *base};  // named: a braced temporary inside co_await miscompiles
    co_return co_await renew(account, std::move(renewal));
}

Task<Result<std::string>> access_token_task(std::shared_ptr<CloudAccount> account) {
    co_return co_await account->access_token();
}

Task<Result<std::string>> no_account() { co_return fail(std::string(kCloudSignInText)); }

}  // namespace

CloudAccount::CloudAccount(AppState& app, Runtime& runtime, std::shared_ptr<HttpClient> http, CloudTimings timings)
    : app(app),
      runtime(runtime),
      http(std::move(http)),
      timings(std::move(timings)),
      renewal(runtime.executor()),
      tasks(runtime.executor(), "cloud") {}

CloudAccount::~CloudAccount() = default;

void CloudAccount::attach(std::weak_ptr<Brain> brain) {
    brain_.with([&](std::weak_ptr<Brain>& b) { b = std::move(brain); });
}

std::shared_ptr<Brain> CloudAccount::ready_brain() const {
    auto brain = brain_.with([](const std::weak_ptr<Brain>& b) { return b.lock(); });
    if (!brain || !brain_ready(*brain)) return nullptr;
    return brain;
}

Task<Result<std::string>> CloudAccount::access_token() {
    using namespace asio::experimental::awaitable_operators;
    const auto session = cloud_session_load(*app.store);
    if (!session) co_return fail(std::string(kCloudSignInText));
    const auto base = cloud_token_base(*app.store);
    if (!base || !cloud_token_may_go_to(*base)) co_return fail(std::string(kCloudNeedsHttpsText));
    if (auto token = fresh_token(*session)) co_return std::move(*token);

    // A renewal that hangs ends at the limit, waiting for the lock included; the lock is then
    // free for the next caller.
    auto outcome = co_await (renew_when_due(*this) || sleep_for(timings.renew_limit));
    if (outcome.index() == 1) co_return fail(fmt::format("Could not reach AI Velmora: {}.", kTimedOutText));
    co_return std::move(std::get<0>(outcome));
}

CloudTokenFn CloudAccount::token_fn() {
    return [weak = weak_from_this()]() -> Task<Result<std::string>> {
        auto account = weak.lock();
        if (!account) return no_account();
        return access_token_task(std::move(account));
    };
}

std::string CloudAccount::cloud_base_url() { return velmora::cloud_base_url(*app.store); }

void CloudAccount::stop(std::chrono::steady_clock::duration deadline) {
    tasks.cancel_all();
    tasks.wait_all(deadline);
}

}  // namespace velmora
