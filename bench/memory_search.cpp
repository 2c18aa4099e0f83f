// A memory search over 10,000 stored chunks with 768-dimension vectors (the query already
// embedded: the network is not what is measured) against a plain dot-product loop over the same
// numbers. Prints one ratio line (goal at most 1.5) and the resident memory the store and the
// search layout take.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brain/memory/retrieval.hpp"
#include "shell/store/store.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kItems = 10000;
constexpr size_t kDims = 768;
constexpr const char* kModel = "text-embedding-3-small";

// Resident memory in bytes, after handing freed pages back so that only live data counts.
double resident_mb() {
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::vector<double> unit_vector(std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<double> v(kDims);
    double sum = 0;
    for (double& x : v) {
        x = normal(rng);
        sum += x * x;
    }
    for (double& x : v) x /= std::sqrt(sum);
    return v;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a search does at the least: one dot product per stored vector and the best ones picked.
size_t plain_best(const std::vector<double>& values, const std::vector<double>& q, std::vector<double>& scores) {
    for (size_t i = 0; i < kItems; ++i) {
        const double* v = values.data() + i * kDims;
        double s = 0;
        for (size_t j = 0; j < kDims; ++j) s += q[j] * v[j];
        scores[i] = s;
    }
    return static_cast<size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    asio::io_context io;
    Store store(io.get_executor(), StoreArea{}, StoreArea{});
    std::shared_ptr<HttpClient> no_client;
    ProviderContext providers(no_client);
    Memory memory(store, providers);

    const double before = resident_mb();
    {
        Json list = Json::array();
        std::string text;
        while (text.size() < 900) text += "A sentence of a saved page about many things. ";
        for (size_t i = 0; i < kItems; ++i) {
            Json vec = Json::array();
            for (double x : unit_vector(rng)) vec.push_back(x);
            list.push_back(Json{{"id", "k_" + std::to_string(10000000 + i)}, {"title", "Page " + std::to_string(i)},
                                {"url", "https://example.com/" + std::to_string(i)}, {"text", text.substr(0, 900)},
                                {"vec", std::move(vec)}, {"model", kModel}, {"createdAt", 1700000000000 + i}});
        }
        store.store_write_area("local", Json{{"knowledge", std::move(list)}});
    }
    const double with_channel = resident_mb();
    // The change channel keeps the change set (the whole list) until 64 later changes push it out.
    for (size_t i = 0; i < Store::kChangeSlots; ++i) store.store_write_area("local", Json{{"flush", i}});
    const double with_store = resident_mb();
    auto view = memory.index.view();
    const double with_layout = resident_mb();

    constexpr int kRuns = 15;
    std::vector<double> search_ms, plain_ms, scores(kItems);
    size_t agree = 0;
    for (int r = 0; r < kRuns; ++r) {
        const QueryVector query{unit_vector(rng), kModel};
        auto t0 = Clock::now();
        const auto hits = rank_knowledge(*memory.index.view(), "saved page", query, 4);
        auto t1 = Clock::now();
        const size_t best = plain_best(view->values, query.values, scores);
        auto t2 = Clock::now();
        if (!hits.empty() && hits[0].item["id"] == view->items[best].item["id"]) ++agree;
        search_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double s = median_ms(search_ms), p = median_ms(plain_ms);
    std::printf("memory_search: %zu chunks of %zu dimensions, search %.2f ms, plain dot-product loop %.2f ms, ratio %.2f "
                "(goal <= 1.5)\n",
                kItems, kDims, s, p, s / p);
    std::printf("memory_search: resident memory of the store %.0f MB (%.0f MB more while the change channel holds the "
                "change), of the search layout %.0f MB; best hit agreed %zu/%d\n",
                with_store - before, with_channel - with_store, with_layout - with_store, agree, kRuns);
    return agree == static_cast<size_t>(kRuns) ? 0 : 1;
}
