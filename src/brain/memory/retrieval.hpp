#pragma once
// Searching memory: the query embedded as a query, every stored item scored by the dot product
// of the unit vectors when they are comparable (the same embedding model and length), else by
// the share of the query's words the item contains, and the best ones kept.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brain/memory/knowledge.hpp"
#include "util/json.hpp"

namespace velmora {

struct MemoryHit {
    Json item;        // a clone of the stored item
    double score = 0;
    bool keyword = false;  // a keyword share, not a vector dot product
};

// The query's vector and the model that made it.
struct QueryVector {
    std::vector<double> values;
    std::string model;
};

// Lower-cased runs of 0-9 and a-z of three or more characters, each once; every other
// character (letters outside a-z included) ends a run.
std::set<std::string> word_tokens(std::string_view text);

// The share of the query's words found in the text, 0 when the query has none.
double keyword_score(std::string_view query, std::string_view text);

// How many hits a search keeps: the limit when it is not 0, else the setting ragTopK (at least
// 1, fraction cut; 1 when it is not a finite number).
size_t memory_hit_limit(const Json& settings, uint64_t limit);

// The scoring and cut of a search over a layout, with the query vector when there is one. Only
// hits scoring above 0 are kept: an item that shares no word with the query is not a match.
std::vector<MemoryHit> rank_knowledge(const KnowledgeView& view, std::string_view query,
                                      const std::optional<QueryVector>& vector, size_t limit);

// A search: nothing is embedded when memory is empty; a failed query embedding leaves keyword
// scores only. limit 0 takes the setting ragTopK. Best first.
Task<std::vector<MemoryHit>> rank_memory(Memory& memory, std::string query, Json settings, uint64_t limit);

// "[0.83] Title — url\ntext", "[kw] ..." for a keyword hit, "(untitled)" for a missing title.
std::string format_memory_hit(const MemoryHit& hit);

}  // namespace velmora
