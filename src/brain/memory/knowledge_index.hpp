#pragma once
// The stored "knowledge" list laid out for searching: every item's vector as plain numbers back
// to back, so a search is one pass of dot products instead of a walk through JSON numbers. The
// layout is rebuilt on the first search after "knowledge" changed (the store's change channel
// says when), whoever changed it: this program's saves or the pages.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/store/store.hpp"
#include "util/json.hpp"

namespace velmora {

inline constexpr const char* kKnowledgeKey = "knowledge";

struct IndexedItem {
    // The stored value; when `vec_taken`, its "vec" is null here and the numbers are in `values`.
    Json item;
    size_t offset = 0;     // of the vector in KnowledgeView::values
    size_t length = 0;     // number of elements of "vec"
    int model = -1;        // place of the item's "model" text in KnowledgeView::models; -1 when none
    bool has_vec = false;  // an object whose "vec" is an array
    bool vec_taken = false;
};

struct KnowledgeView {
    std::vector<IndexedItem> items;  // in stored order
    std::vector<double> values;      // value_to_number of every "vec" element
    std::vector<std::string> models; // each model id once

    // A clone of the stored item at that place, "vec" included.
    Json item_value(size_t index) const;
    // The place of the model id in `models`, -1 when no item has it.
    int model_index(const std::string& model) const;
};

// The "knowledge" value (anything other than an array reads as an empty list) laid out.
KnowledgeView build_knowledge_view(Json list);

class KnowledgeIndex {
public:
    // Listens from now on; the first search lays out whatever is stored then.
    explicit KnowledgeIndex(Store& store);
    KnowledgeIndex(const KnowledgeIndex&) = delete;
    KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;

    // The layout of the list as it is now. A change published while a search holds an older
    // layout affects only later searches.
    std::shared_ptr<const KnowledgeView> view();

private:
    Store& store_;
    std::mutex mutex_;  // guards the layout; never held across an await
    // Only how many "knowledge" changes came: searches are rare, and a receiver read that seldom
    // would keep the last 64 change sets of every key alive.
    Broadcast<StoreChange>::Counter changes_;
    std::shared_ptr<const KnowledgeView> view_;
};

}  // namespace velmora
