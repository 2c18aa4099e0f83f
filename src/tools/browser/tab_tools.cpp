#include "tools/browser/tab_tools.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "shell/browser/browser.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "tools/tool_urls.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoActiveTab = "No active tab found.";

std::string no_tab_text(int64_t id) { return fmt::format("No tab with id {}. Call list_tabs first.", id); }

bool is_complete_for(const Json& message, int64_t tab_id) {
    const Json* id = json_member(message, "tabId");
    if (!id || !id->is_number_integer()) return false;
    if (id->is_number_unsigned() ? id->get<uint64_t>() != static_cast<uint64_t>(tab_id) : id->get<int64_t>() != tab_id)
        return false;
    const Json* info = json_member(message, "changeInfo");
    const Json* status = info ? json_member(*info, "status") : nullptr;
    return status && status->is_string() && status->get_ref<const std::string&>() == "complete";
}

// The id argument of switch_tab and close_tab as a whole number, or the refusal.
std::variant<int64_t, std::string> tab_id_from(const Json& args) {
    const Json* given = json_member(args, "id");
    const Json id = given ? *given : Json();
    const double x = value_to_number(id);
    if (!std::isfinite(x) || x != std::trunc(x) || std::fabs(x) > 9.2e18)
        return fmt::format("Invalid tab id: {}. Call list_tabs first.", js_string(id));
    return static_cast<int64_t>(x);
}

bool tab_exists(Browser& browser, int64_t id) {
    return id > 0 && !browser.tabs.get_tab(static_cast<uint64_t>(id)).is_null();
}

// "host:port" (a number after the colon) is an address without a scheme, not a scheme.
bool looks_like_port(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
    return i > 0 && (i == rest.size() || rest[i] == '/' || rest[i] == '?' || rest[i] == '#');
}

// The scheme the text starts with, lower-cased, when it has one.
std::optional<std::string> scheme_of(std::string_view s) {
    if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
    size_t i = 1;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    if (looks_like_port(s.substr(i + 1))) return std::nullopt;
    return ascii_lower(s.substr(0, i));
}

}  // namespace

Task<bool> wait_for_page_load(Broadcast<Json>::Receiver updates, int64_t tab_id, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds settle) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return false;
        auto outcome = co_await (updates.recv() || sleep_for(left));
        if (outcome.index() == 1) co_return false;
        auto& message = std::get<0>(outcome);
        if (!message) {
            // The channel closed: nothing will report any more.
            co_await sleep_for(deadline - Clock::now());
            co_return false;
        }
        if (is_complete_for(*message, tab_id)) {
            co_await sleep_for(settle);
            co_return true;
        }
    }
}

std::string list_tabs_tool(Browser& browser) {
    const Json tabs = browser.tabs.query_tabs(Json::object());
    if (!tabs.is_array() || tabs.empty()) return "No open tabs.";
    std::string out;
    for (const auto& tab : tabs) {
        if (!out.empty()) out += "\n";
        const Json* active = json_member(tab, "active");
        const Json* title = json_member(tab, "title");
        const Json* url = json_member(tab, "url");
        out += fmt::format("[{}]{} {} — {}", field_to_js_string(tab, "id"),
                           active && is_truthy(*active) ? " (active)" : "",
                           title && is_truthy(*title) ? js_string(*title) : "(no title)",
                           url && is_truthy(*url) ? js_string(*url) : "");
    }
    return out;
}

std::string open_tab_tool(Browser& browser, const Json& args) {
    const Json* url_arg = json_member(args, "url");
    const Json* active_arg = json_member(args, "active");
    const std::string u = url_arg && url_arg->is_string() ? normalize_tool_url(url_arg->get<std::string>()) : "";
    const bool active = !(active_arg && active_arg->is_boolean() && !active_arg->get<bool>());
    auto created = browser.tabs.create_tab(u.empty() ? std::nullopt : std::optional<std::string>(u), active);
    if (!created) return "Could not open a new tab: " + created.error();
    const Json* id = json_member(*created, "id");
    if (!id || id->is_null()) return "Could not open a new tab: Cannot read properties of null (reading 'id').";
    return fmt::format("Opened a new tab{} (tab id {}).{}", u.empty() ? "" : " at " + u, js_string(*id),
                       u.empty() ? "" : " Call read_page if you need to work with its contents.");
}

std::string switch_tab_tool(Browser& browser, const Json& args) {
    auto id = tab_id_from(args);
    if (auto* refusal = std::get_if<std::string>(&id)) return *refusal;
    const int64_t tab = std::get<int64_t>(id);
    // An unknown id changes nothing: saying "Switched" would send the agent on in the wrong tab.
    if (!tab_exists(browser, tab)) return no_tab_text(tab);
    browser.tabs.activate_tab(static_cast<uint64_t>(tab));
    const Json record = browser.tabs.get_tab(static_cast<uint64_t>(tab));
    const Json* title = json_member(record, "title");
    return fmt::format("Switched to tab {} ({}).", tab, title && is_truthy(*title) ? js_string(*title) : "unknown");
}

std::string close_tab_tool(Browser& browser, const Json& args) {
    auto id = tab_id_from(args);
    if (auto* refusal = std::get_if<std::string>(&id)) return *refusal;
    const int64_t tab = std::get<int64_t>(id);
    if (!tab_exists(browser, tab)) return no_tab_text(tab);
    browser.tabs.remove_tab(static_cast<uint64_t>(tab));
    return fmt::format("Closed tab {}.", tab);
}

NavigateTarget navigate_target(const Json* url_arg) {
    const std::string text(trim_unicode(value_to_string_or_empty(url_arg)));
    if (text.empty()) return {"", "No address given. Pass the page's address in `url`."};
    const std::string low = ascii_lower(text);
    // The same address the permission rules were decided on.
    if (low.starts_with("http://") || low.starts_with("https://") || low == "about:blank")
        return {navigate_target_url(text), std::nullopt};
    if (auto scheme = scheme_of(text))
        return {text, fmt::format("Cannot open {}: navigate opens only http and https addresses (and about:blank).",
                                  text)};
    return {navigate_target_url(text), std::nullopt};
}

Task<std::string> navigate_tool(Browser& browser, Json args, TabToolTimings timings) {
    const auto id = tab_id_arg(active_tab(browser));
    if (!id) co_return std::string(kNoActiveTab);
    std::string url;
    std::string refusal;
    {
        NavigateTarget target = navigate_target(json_member(args, "url"));
        url = std::move(target.url);
        if (target.refusal) refusal = std::move(*target.refusal);
    }
    if (!refusal.empty()) co_return refusal;
    // Subscribed before the load starts: a page that loads at once reports before we would listen.
    auto updates = browser.tabs.tab_updates().subscribe();
    std::string failure;
    if (auto r = browser.tabs.navigate_tab(static_cast<uint64_t>(*id), url); !r) failure = r.error();
    if (!failure.empty()) co_return fmt::format("Could not navigate to {}: {}", url, failure);
    const bool loaded = co_await wait_for_page_load(std::move(updates), *id, timings.load_wait, timings.settle);
    std::string answer;
    if (loaded)
        answer = fmt::format("Navigated to {}. Call read_page to see the new page.", url);
    else
        answer = fmt::format("Started loading {}, but it had not finished loading after {} seconds. Call read_page to "
                             "see what the tab shows now.",
                             url, number_to_text(static_cast<double>(timings.load_wait.count()) / 1000.0));
    co_return answer;
}

Task<std::string> go_back_tool(Browser& browser, TabToolTimings timings) {
    const auto id = tab_id_arg(active_tab(browser));
    if (!id) co_return std::string(kNoActiveTab);
    auto updates = browser.tabs.tab_updates().subscribe();
    // With no earlier page nothing loads, so there is nothing to wait for and nothing to claim.
    if (!browser.tabs.tab_go_back_forward(static_cast<uint64_t>(*id), true))
        co_return std::string("There is no earlier page in this tab to go back to.");
    co_await wait_for_page_load(std::move(updates), *id, timings.load_wait, timings.settle);
    co_return std::string("Went back to the previous page. Call read_page to see it.");
}

std::string get_current_url_tool(Browser& browser) {
    const Json tab = active_tab(browser);
    if (!is_truthy(tab)) return kNoActiveTab;
    return fmt::format("URL: {}\nTitle: {}", field_to_js_string(tab, "url"), field_to_js_string(tab, "title"));
}

int64_t wait_seconds(const Json* seconds_arg) {
    const double s = std::floor(value_to_number(seconds_arg ? *seconds_arg : Json()) + 0.5);
    if (!std::isfinite(s)) return 1;
    return static_cast<int64_t>(std::clamp(s, 1.0, 10.0));
}

Task<std::string> wait_tool(Json args, TabToolTimings timings) {
    const int64_t s = wait_seconds(json_member(args, "seconds"));
    co_await sleep_for(timings.second * s);
    co_return fmt::format("Waited {}s.", s);
}

}  // namespace velmora
