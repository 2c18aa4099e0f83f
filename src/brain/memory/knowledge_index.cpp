#include "brain/memory/knowledge_index.hpp"

#include <algorithm>

namespace velmora {

namespace {

bool mentions_knowledge(const StoreChange& change) {
    return change.area == "local" && change.changes && change.changes->is_object() && change.changes->contains(kKnowledgeKey);
}

}  // namespace

Json KnowledgeView::item_value(size_t index) const {
    const IndexedItem& row = items[index];
    Json out = row.item;
    if (row.vec_taken) {
        Json vec = Json::array();
        vec.get_ref<Json::array_t&>().reserve(row.length);
        for (size_t i = 0; i < row.length; ++i) vec.push_back(values[row.offset + i]);
        out["vec"] = std::move(vec);
    }
    return out;
}

int KnowledgeView::model_index(const std::string& model) const {
    auto it = std::find(models.begin(), models.end(), model);
    return it == models.end() ? -1 : static_cast<int>(it - models.begin());
}

KnowledgeView build_knowledge_view(Json list) {
    KnowledgeView view;
    if (!list.is_array()) return view;
    view.items.reserve(list.size());
    size_t numbers = 0;
    for (const Json& item : list)
        if (const Json* vec = json_member(item, "vec"); vec && vec->is_array()) numbers += vec->size();
    view.values.reserve(numbers);
    for (Json& item : list) {
        IndexedItem row;
        if (item.is_object()) {
            if (auto model = json_string_member(item, "model")) {
                row.model = view.model_index(*model);
                if (row.model < 0) {
                    row.model = static_cast<int>(view.models.size());
                    view.models.push_back(*model);
                }
            }
            auto vec = item.find("vec");
            if (vec != item.end() && vec->is_array()) {
                row.has_vec = true;
                row.offset = view.values.size();
                row.length = vec->size();
                bool exact = true;
                for (const Json& v : *vec) {
                    view.values.push_back(value_to_number(v));
                    exact = exact && v.is_number_float();
                }
                // Plain floats come back exactly from the numbers, so the JSON copy can go.
                if (exact) {
                    *vec = nullptr;
                    row.vec_taken = true;
                }
            }
        }
        row.item = std::move(item);
        view.items.push_back(std::move(row));
    }
    return view;
}

KnowledgeIndex::KnowledgeIndex(Store& store) : store_(store), changes_(store.count_changes(mentions_knowledge)) {}

std::shared_ptr<const KnowledgeView> KnowledgeIndex::view() {
    std::lock_guard lock(mutex_);
    // Taken before the store is read: a change that comes in between is counted for the next
    // search too, which then lays out the list once more rather than miss it.
    const bool stale = changes_.take() > 0 || !view_;
    if (stale) view_ = std::make_shared<const KnowledgeView>(build_knowledge_view(store_.store_get(kKnowledgeKey)));
    return view_;
}

}  // namespace velmora
