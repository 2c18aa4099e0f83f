#include "cloud/cloud_links.hpp"

#include <utility>

#include <fmt/format.h>

#include "cloud/cloud_account.hpp"
#include "cloud/session.hpp"
#include "platform/net/http_client.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "shell/app_state.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

struct DeviceCall {
    std::string base;  // where the token may go: the cloud that issued the session
    HttpHeaders headers;
};

// The token and where it may be sent, or the token's sentence unchanged.
Task<Result<DeviceCall>> device_call(CloudAccount& account) {
    auto token = co_await account.access_token();
    if (!token) co_return fail(std::move(token.error()));
    auto base = cloud_token_base(*account.app.store);
    if (!base) co_return fail(std::string(kCloudSignInText));
    co_return DeviceCall{std::move(*base), HttpHeaders{{"authorization", "Bearer " + *token}}};
}

std::string reach_failure(const std::string& error) { return fmt::format("Could not reach AI Velmora: {}", error); }

}  // namespace

Task<Result<Json>> cloud_workspace(CloudAccount& account) {
    auto call = co_await device_call(account);
    if (!call) co_return fail(std::move(call.error()));
    HttpRequest request;
    request.url = call->base + "/api/device/workspace";
    request.headers = std::move(call->headers);
    request.total_timeout = account.timings.call_limit;
    auto response = co_await account.http->send(std::move(request));
    if (!response) co_return fail(reach_failure(response.error()));
    if (response->status() < 200 || response->status() > 299)
        co_return fail(fmt::format("AI Velmora answered {}.", response->status()));
    auto reply = co_await response->read_json();
    if (!reply || !(reply->is_object() || reply->is_null()))
        co_return fail("AI Velmora returned an unexpected workspace reply.");
    Json workspace = reply->is_object() ? std::move(*reply) : Json::object();
    workspace["origin"] = call->base;
    co_return workspace;
}

Task<Result<Json>> cloud_meeting_create(CloudAccount& account, std::optional<std::string> title) {
    auto call = co_await device_call(account);
    if (!call) co_return fail(std::move(call.error()));
    std::string name(trim_unicode(title.value_or("")));
    if (name.empty()) name = "Meeting";
    Json body = Json::object();
    body["title"] = name;
    body["instant"] = true;
    HttpRequest request = HttpRequest::post_json(call->base + "/api/device/meetings", body, std::move(call->headers));
    request.total_timeout = account.timings.call_limit;
    auto response = co_await account.http->send(std::move(request));
    if (!response) co_return fail(reach_failure(response.error()));
    const int status = response->status();
    auto reply = co_await response->read_json();
    if (!reply) co_return fail("AI Velmora returned an unexpected meeting reply.");
    if (status < 200 || status > 299) {
        const Json* error = json_member(*reply, "error");
        const auto message = error ? json_string_member(*error, "message") : std::nullopt;
        if (message && !message->empty()) co_return fail(*message);
        co_return fail(fmt::format("AI Velmora answered {}.", status));
    }
    co_return std::move(*reply);
}

Task<Result<std::string>> web_login_url(CloudAccount& account, std::string page) {
    auto call = co_await device_call(account);
    if (!call) co_return fail(std::move(call.error()));
    HttpRequest request;
    request.method = "POST";
    request.url = call->base + "/api/devices/web-login";
    request.headers = std::move(call->headers);
    request.total_timeout = account.timings.web_login_limit;
    auto response = co_await account.http->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    if (response->status() < 200 || response->status() > 299)
        co_return fail(fmt::format("web-login answered {}", response->status()));
    auto reply = co_await response->read_json();
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* url = json_member(*reply, "url");
    if (!url || !url->is_string()) co_return fail("no url in the web-login reply");
    const std::string& login = url->get_ref<const std::string&>();
    // The login path normally carries its own query; one without gets it started here.
    const char joiner = login.find('?') == std::string::npos ? '?' : '&';
    co_return fmt::format("{}{}{}next={}", call->base, login, joiner, percent_encode_all(page));
}

Task<std::string> cloud_console_url(CloudAccount& account, std::string path) {
    const std::string page = !path.empty() && path.front() == '/' && !path.starts_with("//") ? path : std::string("/app");
    const std::string base = account.cloud_base_url();
    auto login = co_await web_login_url(account, page);
    if (login) co_return std::move(*login);
    co_return base + page;
}

Task<Result<std::string>> CloudAccount::cloud_web_login_url(std::string, std::string path) {
    co_return co_await web_login_url(*this, std::move(path));
}

}  // namespace velmora
