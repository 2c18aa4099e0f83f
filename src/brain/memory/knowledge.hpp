#pragma once
// The user's long-term memory: chunks of saved pages and notes under the "local" store key
// "knowledge", oldest first, each {id, title, url, text, vec, model, createdAt}. Chunks are saved
// with a unit vector of the embedding provider when one is usable, and without (vec and model
// null) when none is, to be found by their words instead.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brain/memory/knowledge_index.hpp"
#include "providers/context.hpp"
#include "providers/embeddings.hpp"
#include "util/json.hpp"

namespace velmora {

class Store;

// What memory works with: the store its items live in, the providers that embed, and the
// layout searches read.
class Memory {
public:
    Memory(Store& store, const ProviderContext& providers) : store(store), providers(providers), index(store) {}
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    Store& store;
    const ProviderContext& providers;
    KnowledgeIndex index;

    // Where the cloud is reached for an embedding batch: read from the store each time.
    CloudBaseFn cloud_base() const;
};

// The stored list; anything other than an array reads as empty.
Json load_knowledge(const Store& store);

struct DocumentVectors {
    std::vector<std::vector<double>> vectors;  // one per chunk
    std::optional<std::string> model;          // absent when the provider gave none
};

// The chunks embedded as documents, only when the call succeeds with exactly one vector per
// chunk; nothing otherwise (the reason is dropped: the chunks are saved without vectors).
Task<std::optional<DocumentVectors>> embed_document(Memory& memory, Json settings, std::vector<std::string> chunks);

// Appends one item per chunk (one save time, fresh "k_" ids) in one atomic update of the list,
// so saves running side by side keep each other's items. A vector component that is not a
// finite number is stored as null.
void save_memory_chunks(Store& store, const std::string& title, const std::string& url,
                        const std::vector<std::string>& chunks, const std::optional<DocumentVectors>& vectors);

}  // namespace velmora
