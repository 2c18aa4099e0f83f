#include "brain/memory/knowledge.hpp"

#include <cmath>

#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "util/random_id.hpp"

namespace velmora {

namespace {

Json vector_value(const std::vector<double>& v) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(v.size());
    for (double x : v) {
        if (std::isfinite(x)) out.push_back(x);
        else out.push_back(nullptr);
    }
    return out;
}

}  // namespace

CloudBaseFn Memory::cloud_base() const {
    // The embedding calls carry the session's token, so they go to the cloud that issued it.
    return [store = &store] { return cloud_token_base(*store).value_or(std::string(kBuiltinCloudBaseUrl)); };
}

Json load_knowledge(const Store& store) {
    Json list = store.store_get(kKnowledgeKey);
    return list.is_array() ? list : Json::array();
}

Task<std::optional<DocumentVectors>> embed_document(Memory& memory, Json settings, std::vector<std::string> chunks) {
    const size_t count = chunks.size();
    std::string task = "RETRIEVAL_DOCUMENT";
    CloudBaseFn cloud_base = memory.cloud_base();
    auto embedded =
        co_await embed_texts(memory.providers, std::move(settings), std::move(chunks), std::move(task), std::move(cloud_base));
    if (!embedded || embedded->vectors.size() != count) co_return std::nullopt;
    DocumentVectors out;
    out.vectors = std::move(embedded->vectors);
    if (!embedded->model.empty()) out.model = std::move(embedded->model);
    co_return out;
}

void save_memory_chunks(Store& store, const std::string& title, const std::string& url,
                        const std::vector<std::string>& chunks, const std::optional<DocumentVectors>& vectors) {
    const uint64_t created = now_ms();
    Json items = Json::array();
    for (size_t i = 0; i < chunks.size(); ++i) {
        const bool has_vec = vectors && i < vectors->vectors.size();
        Json item = Json::object();
        item["id"] = "k_" + random_id(8);
        item["title"] = title;
        item["url"] = url;
        item["text"] = chunks[i];
        item["vec"] = has_vec ? vector_value(vectors->vectors[i]) : Json();
        item["model"] = has_vec && vectors->model ? Json(*vectors->model) : Json();
        item["createdAt"] = created;
        items.push_back(std::move(item));
    }
    // Built outside the store's lock; the update only appends.
    store.store_update("local", kKnowledgeKey, [&items](std::optional<Json> current) -> std::optional<Json> {
        Json list = current && current->is_array() ? std::move(*current) : Json::array();
        for (Json& item : items) list.push_back(std::move(item));
        return list;
    });
}

}  // namespace velmora
