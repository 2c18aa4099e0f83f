#include "brain/cloud_prices.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brain/brain.hpp"
#include "platform/async/strand.hpp"
#include "platform/log.hpp"
#include "platform/net/http_client.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of a pricing member when pricing is truthy and the member is there and not null.
std::string price_text(const Json* pricing, std::string_view key) {
    if (!pricing || !is_truthy(*pricing)) return {};
    const Json* member = json_member(*pricing, key);
    if (!member || member->is_null()) return {};
    return value_to_string(*member);
}

// A price that is not finite, or below 0 ("-0.15"), counts as 0: a reply can never lower what a
// run has spent.
double usable_price(double price) { return std::isfinite(price) && price > 0 ? price : 0; }

CloudModelPrice normalise_model(const Json& entry) {
    CloudModelPrice model;
    if (const Json* id = json_member(entry, "id")) model.id = *id;
    if (const Json* context = json_member(entry, "context_window"); context && !context->is_null()) {
        const double n = value_to_number(*context);
        model.context = std::isnan(n) ? 0 : n;
    }
    const Json* pricing = json_member(entry, "pricing");
    model.prompt_per_1m = price_text(pricing, "prompt_per_1m");
    model.completion_per_1m = price_text(pricing, "completion_per_1m");
    if (pricing && is_truthy(*pricing)) {
        if (const Json* currency = json_member(*pricing, "currency"); currency && is_truthy(*currency))
            model.currency = *currency;
    }
    return model;
}

Task<std::optional<CloudPriceTable>> fetch_price_table(CloudAccess access, std::shared_ptr<HttpClient> http) {
    auto token = co_await access.access_token();
    if (!token) co_return std::nullopt;
    HttpRequest request;
    request.url = access.base_url() + "/v1/models";
    request.headers.push_back({"authorization", "Bearer " + *token});
    request.proxy = std::string();  // as for every provider: never a proxy the user did not choose
    auto response = co_await http->send(std::move(request));
    if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
    auto body = co_await response->read_json();
    if (!body) co_return std::nullopt;
    co_return cloud_price_table(cloud_models_from_reply(*body));
}

// Runs on a strand: the three branches must take turns.
Task<std::optional<CloudPriceTable>> fetch_or_give_up(CloudAccess access, std::shared_ptr<HttpClient> http,
                                                      std::chrono::steady_clock::duration limit, StopSignal& stop) {
    auto raced = co_await (fetch_price_table(std::move(access), std::move(http)) || sleep_for(limit) || stop.wait());
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

}  // namespace

Json CloudModelPrice::json() const {
    Json out = Json::object();
    out["id"] = id;
    out["label"] = label;
    out["context"] = number_to_value(context);
    out["promptPer1m"] = prompt_per_1m;
    out["completionPer1m"] = completion_per_1m;
    out["currency"] = currency;
    return out;
}

// --- CloudPriceCache ---------------------------------------------------------------------

void CloudPriceCache::set_access(CloudAccess access) {
    std::lock_guard lock(mutex_);
    access_ = std::move(access);
}

CloudAccess CloudPriceCache::access() const {
    std::lock_guard lock(mutex_);
    return access_;
}

std::optional<CloudPriceTable> CloudPriceCache::fresh(Clock::time_point now, Clock::duration fresh_for) const {
    std::lock_guard lock(mutex_);
    if (!entry_ || now - entry_->fetched_at >= fresh_for) return std::nullopt;
    return entry_->table;
}

CloudPriceTable CloudPriceCache::last() const {
    std::lock_guard lock(mutex_);
    return entry_ ? entry_->table : CloudPriceTable{};
}

void CloudPriceCache::store(CloudPriceTable table, Clock::time_point fetched_at) {
    std::lock_guard lock(mutex_);
    entry_ = Entry{std::move(table), fetched_at};
}

// --- Reading the list --------------------------------------------------------------------

std::optional<CloudModelPrice> parse_cloud_model(const Json& entries, size_t& position) {
    if (!entries.is_array()) return std::nullopt;
    while (position < entries.size()) {
        const Json& entry = entries[position++];
        const Json* id = json_member(entry, "id");
        if (id && is_truthy(*id)) return normalise_model(entry);
    }
    return std::nullopt;
}

std::vector<CloudModelPrice> cloud_models_from_reply(const Json& reply) {
    std::vector<CloudModelPrice> models;
    const Json* data = json_member(reply, "data");
    if (!data) return models;
    size_t position = 0;
    while (auto model = parse_cloud_model(*data, position)) models.push_back(std::move(*model));
    // std::string compares as unsigned bytes, so ids in UTF-8 sort by their bytes.
    std::vector<std::pair<std::string, CloudModelPrice>> keyed;
    keyed.reserve(models.size());
    for (auto& m : models) keyed.emplace_back(value_to_string(m.id), std::move(m));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    models.clear();
    for (auto& [key, m] : keyed) models.push_back(std::move(m));
    return models;
}

CloudPriceTable cloud_price_table(const std::vector<CloudModelPrice>& models) {
    CloudPriceTable table;
    for (const auto& m : models) {
        const double prompt = leading_number(Json(m.prompt_per_1m));
        const double completion = leading_number(Json(m.completion_per_1m));
        const bool prompt_ok = std::isfinite(prompt);
        const bool completion_ok = std::isfinite(completion);
        if (!prompt_ok && !completion_ok) continue;
        table[value_to_string(m.id)] = CloudPriceRate{usable_price(prompt), usable_price(completion)};
    }
    return table;
}

double leading_number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return kNaN;
    const std::string_view text = trim_unicode(value.get_ref<const std::string&>());
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t number_start = i;
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        size_t j = i + 1;
        size_t fraction = 0;
        while (j < text.size() && is_digit(text[j])) ++j, ++fraction;
        // "5." reads as 5, "." alone as nothing.
        if (digits + fraction > 0) i = j, digits += fraction;
    }
    if (digits == 0) return kNaN;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const size_t exponent_start = j;
        while (j < text.size() && is_digit(text[j])) ++j;
        // An "e" without digits belongs to the words after the number.
        if (j > exponent_start) i = j;
    }
    // from_chars takes no "+" and reads "-" itself; an exponent too large reads as infinite.
    const char* first = text.data() + number_start;
    const char* last = text.data() + i;
    double magnitude = 0;
    const auto [end, err] = std::from_chars(first, last, magnitude, std::chars_format::general);
    if (err == std::errc::result_out_of_range) {
        magnitude = std::numeric_limits<double>::infinity();
        // Underflow also reports out of range; a mantissa of zeros or a negative exponent is small.
        const std::string_view digits_part(first, static_cast<size_t>(last - first));
        const auto e = digits_part.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < digits_part.size() && digits_part[e + 1] == '-') magnitude = 0;
    } else if (err != std::errc() || end != last) {
        return kNaN;
    }
    return text[0] == '-' ? -magnitude : magnitude;
}

// --- Loading and pricing -----------------------------------------------------------------

Task<CloudPriceTable> load_cloud_prices(std::shared_ptr<Brain> brain, std::shared_ptr<StopSignal> stop,
                                        CloudPriceLimits limits) {
    CloudPriceCache& cache = *brain->cloud_prices;
    if (auto table = cache.fresh(CloudPriceCache::Clock::now(), limits.fresh_for)) co_return std::move(*table);

    CloudAccess access = cache.access();
    if (!access.base_url || !access.access_token) {
        // Until the cloud link is built nothing hands the access over, so this is every load.
        log_event("brain", "cloud prices are not available without the cloud link; cloud replies cost 0 and the "
                           "budget cannot stop the run");
        co_return cache.last();
    }
    if (!brain->http || (stop && stop->fired())) co_return cache.last();

    std::optional<CloudPriceTable> fetched;
    try {
        if (stop) {
            fetched = co_await on_strand(fetch_or_give_up(std::move(access), brain->http, limits.fetch_limit, *stop));
        } else {
            StopSignal never(co_await asio::this_coro::executor);
            fetched = co_await on_strand(fetch_or_give_up(std::move(access), brain->http, limits.fetch_limit, never));
        }
    } catch (const std::exception&) {
        // A token source that throws is one more way for the list to be out of reach.
        fetched.reset();
    }
    if (!fetched) co_return cache.last();
    cache.store(*fetched, CloudPriceCache::Clock::now());
    co_return std::move(*fetched);
}

std::optional<double> reply_cost_euro(const ModelReply& reply, const std::optional<CloudPriceTable>& table) {
    if (!table || table->empty() || !reply.usage || !reply.usage->is_object()) return std::nullopt;
    const auto it = table->find(reply.model.value_or(std::string()));
    if (it == table->end()) return std::nullopt;
    const auto count = [&](std::string_view key) {
        const Json* member = json_member(*reply.usage, key);
        const double n = member ? value_to_number(*member) : 0;
        // The counts come from the provider: one that is negative or not finite would lower
        // or blow up the run's spending, so it counts as 0.
        return std::isfinite(n) && n > 0 ? n : 0.0;
    };
    const double prompt = count("prompt_tokens");
    const double completion = count("completion_tokens");
    // A table built elsewhere than cloud_price_table may hold a negative rate.
    return (prompt * usable_price(it->second.prompt_per_1m) + completion * usable_price(it->second.completion_per_1m)) /
           1000000;
}

}  // namespace velmora
