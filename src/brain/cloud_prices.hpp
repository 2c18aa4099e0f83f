#pragma once
// What cloud models cost. Runs on the account cloud are paid for and capped by the user's
// budget, so the brain fetches the cloud's model list with its prices, keeps the price table for
// ten minutes and prices each reply from the token counts it reports. Fetching never fails a
// run: when the list cannot be had, the last table (of any age) or an empty one is used, and an
// empty table prices every reply at nothing.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/cloud_price_table.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "providers/context.hpp"
#include "providers/reply.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;

// One entry of the cloud's model list, normalised.
struct CloudModelPrice {
    Json id;                       // as the cloud sent it
    std::string label;             // always empty: the list carries no display names
    double context = 0;            // "context_window"; 0 when it is not a number
    std::string prompt_per_1m;     // the price texts as sent; empty when not given
    std::string completion_per_1m;
    Json currency = "EUR";

    // {id, label, context, promptPer1m, completionPer1m, currency} in that order.
    Json json() const;
};

// Where the price list comes from: the cloud's base address (never with a trailing "/") and the
// access token of the stored cloud session, renewed when due. The token source must wait only
// on cancellable operations, so that a stop or the time limit can end the fetch.
struct CloudAccess {
    std::function<std::string()> base_url;
    CloudTokenFn access_token;
};

// The brain's price table with the time it was fetched, and where to fetch it from; behind one
// lock that is never held while a request is under way.
class CloudPriceCache {
public:
    using Clock = std::chrono::steady_clock;

    // The setup hands over the cloud link here; without one every load gives the fallback (an
    // empty table: every cloud reply costs 0, and the load says so in the log).
    void set_access(CloudAccess access);
    CloudAccess access() const;

    // A copy of the table when it was fetched less than `fresh_for` before `now`.
    std::optional<CloudPriceTable> fresh(Clock::time_point now, Clock::duration fresh_for) const;
    // The last fetched table whatever its age; empty before the first fetch.
    CloudPriceTable last() const;
    void store(CloudPriceTable table, Clock::time_point fetched_at);

private:
    struct Entry {
        CloudPriceTable table;
        Clock::time_point fetched_at;
    };
    mutable std::mutex mutex_;
    CloudAccess access_;
    std::optional<Entry> entry_;
};

struct CloudPriceLimits {
    // How long a fetched table is used before the list is fetched again.
    std::chrono::steady_clock::duration fresh_for = std::chrono::seconds(600);
    // The whole fetch, token renewal included; a cloud that takes longer gives the fallback.
    std::chrono::steady_clock::duration fetch_limit = std::chrono::seconds(15);
};

// The next model of `entries` from `position` on (a JSON array; anything else holds none),
// skipping entries without a truthy "id"; `position` moves past the entry returned. None at the
// end.
std::optional<CloudModelPrice> parse_cloud_model(const Json& entries, size_t& position);

// The models of a model-list reply ({"data": [...]}), sorted by the bytes of their id's text,
// entries of one id in the reply's order.
std::vector<CloudModelPrice> cloud_models_from_reply(const Json& reply);

// The table of the models in order: a later model of an id replaces an earlier one, and a model
// with neither price readable is left out; one readable price leaves the other at 0, and a
// negative price counts as 0.
CloudPriceTable cloud_price_table(const std::vector<CloudModelPrice>& models);

// A number gives itself; a text the longest leading decimal number after leading white space
// (sign, digits, fraction, exponent), words after it ignored; anything else not-a-number.
double leading_number(const Json& value);

// The cloud's price table, fresh from the cache or fetched. Never fails: a missing cloud link,
// a failed token, an unreachable or failing cloud, a malformed reply, the time limit or a fired
// `stop` all give the last table fetched (any age) or an empty one, silently, and leave the
// cache as it was so the next load tries again.
Task<CloudPriceTable> load_cloud_prices(std::shared_ptr<Brain> brain, std::shared_ptr<StopSignal> stop = nullptr,
                                        CloudPriceLimits limits = {});

// What one reply cost in euro, from its token usage and the model that answered; none without
// a table, with an empty one, without usage or for a model the table does not know.
std::optional<double> reply_cost_euro(const ModelReply& reply, const std::optional<CloudPriceTable>& table);

}  // namespace velmora
