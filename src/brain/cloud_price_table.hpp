#pragma once
// The cloud's prices as a run holds them: model id → euro per million tokens. Apart from the
// price cache (cloud_prices.hpp), so that the brain record can keep a run's table without
// bringing in the fetching.
#include <functional>
#include <map>
#include <string>

namespace velmora {

struct CloudPriceRate {
    double prompt_per_1m = 0;      // euro per million tokens
    double completion_per_1m = 0;
};

// Model id → prices. Every price is taken as euro, whatever currency the list names.
using CloudPriceTable = std::map<std::string, CloudPriceRate, std::less<>>;

}  // namespace velmora
