#include "brain/memory/retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velmora {

namespace {

bool is_word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Calls fn with every word (run of three or more word characters) of the lower-cased text.
template <class F>
void for_each_word(const std::string& lower, F&& fn) {
    size_t i = 0;
    while (i < lower.size()) {
        if (!is_word_char(lower[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < lower.size() && is_word_char(lower[end])) ++end;
        if (end - i >= 3) fn(std::string_view(lower).substr(i, end - i));
        i = end;
    }
}

// The query's words, ready to be looked for in many texts.
class QueryWords {
public:
    explicit QueryWords(std::string_view query) {
        for_each_word(unicode_lower(query), [&](std::string_view word) { words_.emplace(word, words_.size()); });
        seen_.resize(words_.size());
    }

    double score(std::string_view text) {
        if (words_.empty()) return 0;
        std::fill(seen_.begin(), seen_.end(), false);
        size_t found = 0;
        for_each_word(unicode_lower(text), [&](std::string_view word) {
            auto it = words_.find(word);
            if (it == words_.end() || seen_[it->second]) return;
            seen_[it->second] = true;
            ++found;
        });
        return static_cast<double>(found) / static_cast<double>(words_.size());
    }

private:
    std::map<std::string, size_t, std::less<>> words_;  // each word once, with its place in seen_
    std::vector<bool> seen_;
};

std::string_view text_of(const Json& item) {
    const Json* text = json_member(item, "text");
    return text && text->is_string() ? std::string_view(text->get_ref<const std::string&>()) : std::string_view();
}

struct Scored {
    double score;
    size_t index;
    bool keyword;
};

// Best first, stored order among equal scores. A score that is not a number goes after every
// other, so the order stays a strict one.
bool better(const Scored& a, const Scored& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
}

// Kept out of line: inlined into the scoring loop, GCC keeps the running sum in memory.
[[gnu::noinline]] double dot(const double* q, const double* v, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += q[i] * v[i];
    return sum;
}

// A JSON value as display text: a string unchanged, anything else as its JSON text.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : dump_json(value); }

}  // namespace

std::set<std::string> word_tokens(std::string_view text) {
    std::set<std::string> out;
    for_each_word(unicode_lower(text), [&](std::string_view word) { out.emplace(word); });
    return out;
}

double keyword_score(std::string_view query, std::string_view text) { return QueryWords(query).score(text); }

size_t memory_hit_limit(const Json& settings, uint64_t limit) {
    if (limit != 0) return static_cast<size_t>(limit);
    const Json* setting = json_member(settings, "ragTopK");
    const double x = setting ? value_to_number(*setting) : 0.0;
    if (!std::isfinite(x)) return 1;
    const double k = std::trunc(std::max(x, 1.0));
    if (k >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(k);
}

std::vector<MemoryHit> rank_knowledge(const KnowledgeView& view, std::string_view query,
                                      const std::optional<QueryVector>& vector, size_t limit) {
    QueryWords words(query);
    // Vectors of another model live in another space: their dot product means nothing.
    const int model = vector ? view.model_index(vector->model) : -1;
    const size_t dims = vector ? vector->values.size() : 0;
    const double* q = vector ? vector->values.data() : nullptr;

    std::vector<Scored> scored;
    scored.reserve(view.items.size());
    for (size_t i = 0; i < view.items.size(); ++i) {
        const IndexedItem& row = view.items[i];
        const bool by_vector = model >= 0 && row.model == model && row.has_vec && row.length == dims;
        const double score = by_vector ? dot(q, view.values.data() + row.offset, dims) : words.score(text_of(row.item));
        scored.push_back({score, i, !by_vector});
    }

    const size_t keep = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
    std::vector<MemoryHit> hits;
    for (size_t i = 0; i < keep; ++i) {
        const Scored& s = scored[i];
        // A keyword share of 0 shares no word with the query: not a hit either.
        if (!(s.score > 0)) continue;
        hits.push_back(MemoryHit{view.item_value(s.index), s.score, s.keyword});
    }
    return hits;
}

Task<std::vector<MemoryHit>> rank_memory(Memory& memory, std::string query, Json settings, uint64_t limit) {
    if (memory.index.view()->items.empty()) co_return std::vector<MemoryHit>{};
    const size_t keep = memory_hit_limit(settings, limit);
    std::vector<std::string> texts(1, query);
    std::string task = "RETRIEVAL_QUERY";
    CloudBaseFn cloud_base = memory.cloud_base();
    auto embedded =
        co_await embed_texts(memory.providers, std::move(settings), std::move(texts), std::move(task), std::move(cloud_base));
    std::optional<QueryVector> vector;
    if (embedded && !embedded->vectors.empty())
        vector = QueryVector{std::move(embedded->vectors.front()), std::move(embedded->model)};
    co_return rank_knowledge(*memory.index.view(), query, vector, keep);
}

std::string format_memory_hit(const MemoryHit& hit) {
    std::string label = "kw";
    if (!hit.keyword) label = hit.score == 0 ? "0.00" : fmt::format("{:.2f}", hit.score);
    const Json& item = hit.item;
    std::string title = "(untitled)";
    std::string url_part;
    std::string text;
    if (item.is_object()) {
        if (const Json* t = json_member(item, "title"); t && is_truthy(*t)) title = shown(*t);
        if (const Json* u = json_member(item, "url"); u && is_truthy(*u)) url_part = " — " + shown(*u);
        if (const Json* x = json_member(item, "text")) text = shown(*x);
    }
    return "[" + label + "] " + title + url_part + "\n" + text;
}

}  // namespace velmora
