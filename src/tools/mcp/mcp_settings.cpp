#include "tools/mcp/mcp_settings.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "brain/brain_store.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"

namespace velmora {

namespace {

constexpr double kExpiryMarginMs = 60000;
constexpr std::chrono::milliseconds kExpiryMargin{60000};

Json member_or(const Json& entry, std::string_view key, Json fallback) {
    const Json* v = json_member(entry, key);
    return v ? *v : std::move(fallback);
}

bool truthy_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && is_truthy(*v);
}

// What a record allows without asking the token endpoint.
struct TokenUse {
    std::optional<std::string> token;
    bool needs_refresh = false;
};

TokenUse token_use(const Json& record, const McpRefreshGuard& guard, const std::string& id) {
    const Json* access = json_member(record, "access");
    if (!access || !is_truthy(*access)) return {};
    std::string token = value_to_string(*access);
    if (!mcp_token_expiring(record) || !truthy_member(record, "refresh") ||
        guard.refreshed_recently(id, token, std::chrono::steady_clock::now()))
        return {std::move(token), false};
    return {std::nullopt, true};
}

std::optional<std::string> non_empty(std::optional<std::string> token) {
    if (token && token->empty()) return std::nullopt;
    return token;
}

}  // namespace

bool mcp_token_expiring(const Json& record) {
    const Json* expires = json_member(record, "expires");
    if (!expires || !is_truthy(*expires)) return true;
    return !(value_to_number(*expires) - static_cast<double>(now_ms()) > kExpiryMarginMs);
}

std::string mcp_config_fingerprint(const Json& entry) {
    Json print = Json::object();
    const Json* transport = json_member(entry, "transport");
    print["t"] = transport && transport->is_string() ? *transport : Json("stdio");
    print["c"] = member_or(entry, "command", "");
    print["a"] = member_or(entry, "args", Json::array());
    print["e"] = member_or(entry, "env", Json::object());
    print["u"] = member_or(entry, "url", "");
    print["h"] = member_or(entry, "headers", Json::object());
    return dump_json(print);
}

bool mcp_entry_takes_bearer(const Json& item) {
    return item.is_object() && truthy_member(item, "enabled") &&
           json_string_member(item, "transport") == std::optional<std::string>("http");
}

Json resolve_mcp_entry(const Json& item, const std::optional<std::string>& token) {
    if (!mcp_entry_takes_bearer(item)) return item;
    Json entry = item;
    const Json* given = json_member(item, "headers");
    Json headers = given && given->is_object() ? *given : Json::object();
    if (token && !token->empty() && !truthy_member(headers, "Authorization") && !truthy_member(headers, "authorization"))
        headers["Authorization"] = "Bearer " + *token;
    entry["headers"] = std::move(headers);
    return entry;
}

std::optional<std::string> wanted_mcp_server_id(const Json& entry) {
    const Json* enabled = json_member(entry, "enabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    auto id = json_string_member(entry, "id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

TokenFormFields mcp_refresh_fields(const Json& record) {
    TokenFormFields fields;
    fields.emplace_back("grant_type", "refresh_token");
    fields.emplace_back("refresh_token", value_to_string(member_or(record, "refresh", Json())));
    fields.emplace_back("client_id", value_to_string_or_empty(member_or(record, "clientId", Json())));
    if (const Json* secret = json_member(record, "clientSecret"); secret && is_truthy(*secret))
        fields.emplace_back("client_secret", value_to_string(*secret));
    if (const Json* scope = json_member(record, "scope"); scope && is_truthy(*scope))
        fields.emplace_back("scope", value_to_string(*scope));
    return fields;
}

Json refreshed_mcp_auth(const Json& record, const Json& reply) {
    Json next = record.is_object() ? record : Json::object();
    next["access"] = member_or(reply, "access_token", Json());
    next["refresh"] = auth_refresh_token(reply, record);
    next["expires"] = expiry_from_expires_in(member_or(reply, "expires_in", Json()));
    return next;
}

McpRefreshGuard::Hold::~Hold() {
    if (guard_) guard_->held_.with([&](std::set<std::string, std::less<>>& held) { held.erase(id_); });
}

void McpRefreshGuard::note_refreshed(const std::string& id, std::string access, std::chrono::steady_clock::time_point now) {
    refreshed_.with([&](std::map<std::string, Refreshed, std::less<>>& r) {
        r.insert_or_assign(id, Refreshed{std::move(access), now});
    });
}

bool McpRefreshGuard::refreshed_recently(const std::string& id, std::string_view access,
                                         std::chrono::steady_clock::time_point now) const {
    return refreshed_.with([&](const std::map<std::string, Refreshed, std::less<>>& r) {
        auto it = r.find(id);
        return it != r.end() && it->second.access == access && now - it->second.at < kExpiryMargin;
    });
}

Task<McpRefreshGuard::Hold> McpRefreshGuard::hold(std::string id, std::chrono::milliseconds poll) {
    for (;;) {
        const bool taken = held_.with([&](std::set<std::string, std::less<>>& held) { return held.insert(id).second; });
        if (taken) co_return Hold(*this, std::move(id));
        co_await sleep_for(poll);
    }
}

Task<std::optional<std::string>> mcp_access_token(std::shared_ptr<Brain> brain, HttpClient& http,
                                                  McpRefreshGuard& guard, std::string id, McpTimings timings,
                                                  StopSignal& stop) {
    const std::string key = "mcpAuth:" + id;
    const Store& store = *brain->app.store;
    TokenUse use = token_use(store.store_get(key), guard, id);
    if (!use.needs_refresh) co_return non_empty(std::move(use.token));

    McpRefreshGuard::Hold hold = co_await guard.hold(id, timings.refresh_poll);
    // Another sync may have refreshed the record while this one waited.
    const Json record = store.store_get(key);
    use = token_use(record, guard, id);
    if (!use.needs_refresh) co_return non_empty(std::move(use.token));

    auto reply = co_await google_token_request(
        http, value_to_string_or_empty(member_or(record, "tokenEndpoint", Json())), mcp_refresh_fields(record),
        TokenRequestTexts{"Could not reach the token endpoint", "OAuth token exchange failed"}, stop,
        timings.token_request);
    // A failed refresh is not reported: the server is connected without the header, and its
    // refusal of the handshake says the rest.
    if (!reply) co_return std::nullopt;
    Json next = refreshed_mcp_auth(record, *reply);
    std::optional<std::string> token = value_to_string(next["access"]);
    guard.note_refreshed(id, *token, std::chrono::steady_clock::now());
    store_set(*brain, key, std::move(next));
    co_return non_empty(std::move(token));
}

}  // namespace velmora
