#include "cloud/device_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/session.hpp"
#include "platform/log.hpp"
#include "platform/net/http_client.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kAppVersion = "1.3.0";
constexpr std::string_view kUnexpectedLinkReply = "AI Velmora returned an unexpected linking response.";
constexpr double kDefaultLifetimeMs = 900000;

// What the link takes from the cloud's answers, each with its bound.
constexpr CloudTextBound kLinkReplyBounds[] = {
    {"code", "a link code", kLinkCodeLimit},
    {"verification_uri", "an approval address", kLinkAddressLimit},
    {"poll_token", "a link token", kLinkPollTokenLimit},
};
constexpr CloudTextBound kApprovalBounds[] = {
    {"device_id", "a device id", kCloudIdLimit},
    {"access_token", "an access token", kCloudTokenLimit},
    {"refresh_token", "a refresh token", kCloudTokenLimit},
};

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string system_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A whole number of zero or more that JSON wrote as an integer.
std::optional<uint64_t> unsigned_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

uint64_t saturating_deadline(uint64_t now, uint64_t seconds) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (seconds > (kMax - now) / 1000) return kMax;
    return now + seconds * 1000;
}

struct LinkReply {
    std::string code;
    std::string verification_uri;
    std::string poll_token;
    uint64_t expires_in_seconds = 0;
};

std::optional<LinkReply> read_link_reply(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto code = json_string_member(body, "code");
    auto uri = json_string_member(body, "verification_uri");
    auto token = json_string_member(body, "poll_token");
    auto seconds = unsigned_member(body, "expires_in_seconds");
    if (!code || !uri || !token || !seconds) return std::nullopt;
    return LinkReply{std::move(*code), std::move(*uri), std::move(*token), *seconds};
}

struct Approval {
    std::string device_id;  // lower-case hyphenated
    std::string access_token;
    std::string refresh_token;
    uint64_t expires_in_seconds = 0;
};

// An approval this computer cannot take: the sentence that ends the flow.
struct RefusedApproval {
    std::string text;
};

// The poll's answer; none when it cannot be read.
std::optional<std::variant<LinkFlowStatus, Approval, RefusedApproval>> read_poll_reply(const Json& body) {
    const auto status = json_string_member(body, "status");
    if (!status) return std::nullopt;
    if (*status == "pending") return LinkFlowStatus::pending;
    if (*status == "expired") return LinkFlowStatus::expired;
    if (*status != "approved") return std::nullopt;
    if (auto refused = oversized_cloud_text(body, kApprovalBounds, "so this computer was not linked."))
        return RefusedApproval{std::move(*refused)};
    const auto id_text = json_string_member(body, "device_id");
    const auto id = id_text ? parse_uuid(*id_text) : std::nullopt;
    auto access = json_string_member(body, "access_token");
    auto refresh = json_string_member(body, "refresh_token");
    const auto seconds = unsigned_member(body, "expires_in_seconds");
    if (!id || !access || !refresh || !seconds) return std::nullopt;
    return Approval{uuid_text(*id), std::move(*access), std::move(*refresh), *seconds};
}

// Ends the flow without a link: its polls answer with `text` from now on.
void refuse_link_flow(CloudAccount& account, Brain& brain, const std::string& token, std::string text) {
    log_event("cloud", "the device link ended: {}", text);
    account.link_refusal.with([&](std::optional<LinkRefusal>& r) { r = LinkRefusal{token, std::move(text)}; });
    finish_link_flow(brain, token, LinkFlowStatus::expired);
}

bool flow_is_pending(Brain& brain, const std::string& token) {
    return brain.cloud_link->with([&](const CloudLinkState& s) {
        return s.link_flow && s.link_flow->flow_token == token && s.link_flow->flow_status == LinkFlowStatus::pending;
    });
}

Task<void> approve(CloudAccount& account, std::shared_ptr<Brain> brain, const std::string& token,
                   const std::string& base, Approval approval) {
    const double lifetime =
        approval.expires_in_seconds == 0 ? kDefaultLifetimeMs : 1000.0 * static_cast<double>(approval.expires_in_seconds);
    Json session = Json::object();
    session["baseUrl"] = base;
    session["deviceId"] = approval.device_id;
    session["accessToken"] = approval.access_token;
    session["refreshToken"] = approval.refresh_token;
    session["expiresAt"] = number_to_value(static_cast<double>(now_ms()) + lifetime);
    cloud_store_set(account.app, "cloudSession", std::move(session));
    cloud_store_set(account.app, "remoteDevice", Json{{"id", approval.device_id}});
    brain->cloud_link->with([&](CloudLinkState& s) { s.device_id = approval.device_id; });
    // One read-modify-write, so a settings change made meanwhile is kept.
    Json changes = account.app.store->store_update("local", "settings", [](std::optional<Json> current) -> std::optional<Json> {
        Json settings = current && current->is_object() ? std::move(*current) : Json::object();
        settings["remoteControl"] = "on";
        return settings;
    });
    notify_storage_changed(account.app, "local", std::move(changes));
    finish_link_flow(*brain, token, LinkFlowStatus::approved);
    co_await account.sync_remote_control(brain);
}

Task<void> link_poller(std::shared_ptr<Brain> brain, std::shared_ptr<CloudLink> service, std::string token,
                       uint64_t expires_at, std::shared_ptr<StopSignal> abort) {
    using namespace asio::experimental::awaitable_operators;
    if (abort->fired()) co_return;
    co_await (service->device_link_poll_task(std::move(brain), std::move(token), expires_at) || abort->wait());
}

// A JavaScript number as a millisecond count: negative or not a number gives 0, beyond the
// range the largest count.
uint64_t to_ms(double n) {
    if (std::isnan(n) || n <= 0) return 0;
    if (n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(n);
}

}  // namespace

std::string device_name_from(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                             const std::string& system_host_name) {
    // HOSTNAME is a shell variable that is seldom exported, so an unset one falls back to the
    // system's own name; a set but blank value still gives the plain name.
    const std::string& chosen = computername ? *computername : hostname ? *hostname : system_host_name;
    std::string name(trim_unicode(chosen));
    return name.empty() ? std::string("This computer") : name;
}

std::string device_name() { return device_name_from(env_value("COMPUTERNAME"), env_value("HOSTNAME"), system_host_name()); }

Result<std::string> device_link_url(std::string_view base, std::string_view path) {
    if (!cloud_token_may_go_to(base)) return fail(std::string(kCloudNeedsHttpsText));
    return std::string(base) + std::string(path);
}

Task<Result<Json>> cloud_link_start(CloudAccount& account, std::shared_ptr<Brain> brain) {
    const std::string base = account.cloud_base_url();
    auto url = device_link_url(base, "/api/device-links");
    if (!url) co_return fail(url.error());
    const std::string name = device_name();
    Json body = Json::object();
    body["name"] = name;
    body["os"] = "linux";
    body["app_version"] = kAppVersion;
    HttpRequest request = HttpRequest::post_json(*url, body);
    request.total_timeout = account.timings.link_start_limit;
    auto response = co_await account.http->send(std::move(request));
    if (!response) co_return fail(fmt::format("Could not reach AI Velmora at {}: {}", base, response.error()));
    if (response->status() < 200 || response->status() > 299)
        co_return fail(fmt::format("AI Velmora could not start a link ({}).", response->status()));
    auto parsed = co_await response->read_json();
    if (parsed) {
        if (auto refused = oversized_cloud_text(*parsed, kLinkReplyBounds, "so no link was started."))
            co_return fail(std::move(*refused));
    }
    const auto reply = parsed ? read_link_reply(*parsed) : std::nullopt;
    if (!reply) co_return fail(std::string(kUnexpectedLinkReply));

    // The earlier flow's poller is aborted once the lock is released.
    std::shared_ptr<StopSignal> replaced = brain->cloud_link->with([&](CloudLinkState& s) {
        std::shared_ptr<StopSignal> old = s.link_flow ? std::move(s.link_flow->poll_task) : nullptr;
        s.link_flow = LinkFlow{reply->poll_token, nullptr, LinkFlowStatus::pending};
        return old;
    });
    if (replaced) replaced->fire();

    const std::string approval_url =
        !reply->verification_uri.empty() && reply->verification_uri.front() == '/' ? base + reply->verification_uri
                                                                                   : reply->verification_uri;
    const uint64_t expires_at = saturating_deadline(now_ms(), reply->expires_in_seconds);
    cloud_store_set(account.app, "linkFlow",
                    Json{{"pollToken", reply->poll_token}, {"expiresAt", number_to_value(static_cast<double>(expires_at))}});
    spawn_link_poller(*brain, reply->poll_token, expires_at);

    Json out = Json::object();
    out["code"] = reply->code;
    out["pollToken"] = reply->poll_token;
    out["approvalUrl"] = approval_url;
    out["expiresInSeconds"] = reply->expires_in_seconds;
    out["deviceName"] = name;
    co_return out;
}

Result<Json> cloud_link_poll(CloudAccount& account, Brain& brain, std::string_view poll_token) {
    bool held = false;
    const LinkFlowStatus status = brain.cloud_link->with([&](const CloudLinkState& s) {
        held = s.link_flow && s.link_flow->flow_token == poll_token;
        return held ? s.link_flow->flow_status : LinkFlowStatus::expired;
    });
    if (held && status == LinkFlowStatus::expired) {
        auto refusal = account.link_refusal.with([&](const std::optional<LinkRefusal>& r) {
            return r && r->poll_token == poll_token ? std::optional<std::string>(r->text) : std::nullopt;
        });
        if (refusal) return fail(std::move(*refusal));
    }
    const char* word = status == LinkFlowStatus::pending ? "pending" : status == LinkFlowStatus::approved ? "approved" : "expired";
    return Json{{"status", word}};
}

Task<void> poll_device_link(CloudAccount& account, std::shared_ptr<Brain> brain, std::string poll_token,
                            uint64_t expires_at_ms) {
    for (;;) {
        co_await sleep_for(account.timings.poll_period);
        if (!flow_is_pending(*brain, poll_token)) co_return;  // replaced or finished elsewhere
        const uint64_t now = now_ms();
        if (now >= expires_at_ms) {
            finish_link_flow(*brain, poll_token, LinkFlowStatus::expired);
            co_return;
        }
        const std::string base = account.cloud_base_url();
        // Read afresh on every pass, so checked on every pass: the poll token must not go over
        // plain http to another computer.
        auto url = device_link_url(base, "/api/device-links/" + poll_token);
        if (!url) {
            refuse_link_flow(account, *brain, poll_token, url.error());
            co_return;
        }
        HttpRequest request;
        request.url = std::move(*url);
        // One poll never runs past the flow's deadline.
        request.total_timeout = std::min(account.timings.poll_limit,
                                         std::chrono::milliseconds(std::max<uint64_t>(1, expires_at_ms - now)));
        auto response = co_await account.http->send(std::move(request));
        if (!response || response->status() < 200 || response->status() > 299) continue;
        auto parsed = co_await response->read_json();
        const auto reply = parsed ? read_poll_reply(*parsed) : std::nullopt;
        if (!reply) continue;
        if (auto* refused = std::get_if<RefusedApproval>(&*reply)) {
            if (flow_is_pending(*brain, poll_token)) refuse_link_flow(account, *brain, poll_token, std::move(refused->text));
            co_return;
        }
        if (const auto* status = std::get_if<LinkFlowStatus>(&*reply)) {
            if (*status == LinkFlowStatus::expired) {
                finish_link_flow(*brain, poll_token, LinkFlowStatus::expired);
                co_return;
            }
            continue;
        }
        if (!flow_is_pending(*brain, poll_token)) co_return;
        co_await approve(account, brain, poll_token, base, std::get<Approval>(*reply));
        co_return;
    }
}

void finish_link_flow(Brain& brain, std::string_view poll_token, LinkFlowStatus status) {
    brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.link_flow && s.link_flow->flow_token == poll_token) s.link_flow->flow_status = status;
    });
    const Json stored = brain.app.store->store_get("linkFlow");
    const Json* token = stored.is_object() ? json_member(stored, "pollToken") : nullptr;
    if ((token ? value_to_string_or_empty(*token) : std::string()) == poll_token) cloud_store_remove(brain.app, {"linkFlow"});
}

void resume_link_flow(Brain& brain) {
    Store& store = *brain.app.store;
    const Json flow = store.store_get("linkFlow");
    if (!flow.is_object()) return;
    const Json* token_value = json_member(flow, "pollToken");
    const std::string token = token_value ? value_to_string_or_empty(*token_value) : std::string();
    if (token.empty()) return;
    const Json* expires_value = json_member(flow, "expiresAt");
    const uint64_t expires_at = to_ms(expires_value ? value_to_number(*expires_value) : 0);

    if (now_ms() >= expires_at) {
        notify_storage_changed(brain.app, "local", store.store_remove_items("local", {"linkFlow"}));
        return;
    }
    if (!brain.services.cloud_link) return;

    const bool recorded = brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.link_flow) return false;
        s.link_flow = LinkFlow{token, nullptr, LinkFlowStatus::pending};
        return true;
    });
    if (recorded) spawn_link_poller(brain, token, expires_at);
}

void spawn_link_poller(Brain& brain, const std::string& token, uint64_t expires_at) {
    const auto service = brain.services.cloud_link;
    if (!service) return;
    auto abort = std::make_shared<StopSignal>(brain.runtime.executor());
    brain.tasks.spawn("the device-link poller", link_poller(brain.shared_from_this(), service, token, expires_at, abort));
    // A flow started meanwhile keeps its own poller; this one then runs on, detached. The handle
    // a flow held before is released after the lock.
    std::shared_ptr<StopSignal> released = brain.cloud_link->with([&](CloudLinkState& s) {
        if (s.link_flow && s.link_flow->flow_token == token) return std::exchange(s.link_flow->poll_task, abort);
        return std::shared_ptr<StopSignal>();
    });
    released.reset();
}

Task<void> CloudAccount::device_link_poll_task(std::shared_ptr<Brain> brain, std::string poll_token, uint64_t expires_at_ms) {
    co_await poll_device_link(*this, std::move(brain), std::move(poll_token), expires_at_ms);
}

void CloudAccount::resume_link_flow(Brain& brain) { velmora::resume_link_flow(brain); }

}  // namespace velmora
