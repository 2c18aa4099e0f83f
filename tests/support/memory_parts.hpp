#pragma once
// Memory over a real store, with its embeddings sent to a fake embedding server on 127.0.0.1:
// OpenAI-style replies for "openai" settings, Gemini's for "gemini".
#include <memory>
#include <string>
#include <vector>

#include "brain/memory/knowledge.hpp"
#include "providers/context.hpp"
#include "support/fake_provider.hpp"
#include "support/recorded_waits.hpp"
#include "util/json.hpp"

namespace velmora::testing {

class MemoryParts {
public:
    explicit MemoryParts(Store& store) : memory(store, providers) {}

    // Settings whose embeddings go to the fake server as OpenAI's.
    static Json openai_settings(Json extra = Json::object()) {
        Json s{{"provider", "openai"}, {"keys", {{"openai", "sk-test"}}}, {"ragTopK", 4}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }
    // Settings with which nothing can embed.
    static Json no_embedding_settings(Json extra = Json::object()) {
        Json s{{"provider", "claude"}, {"keys", {{"claude", "sk-ant"}}}, {"ragTopK", 4}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    // An OpenAI-style reply holding these vectors in order.
    static FakeReply vectors_reply(const std::vector<std::vector<double>>& vectors) {
        Json data = Json::array();
        for (size_t i = 0; i < vectors.size(); ++i) data.push_back({{"index", i}, {"embedding", vectors[i]}});
        return FakeReply::json(200, Json{{"data", std::move(data)}});
    }

    FakeProvider fake;
    RecordedWaits waits;
    std::shared_ptr<HttpClient> client = HttpClient::create().value();
    ProviderContext providers{client, endpoints(), timings()};
    Memory memory;

private:
    ProviderEndpoints endpoints() const {
        ProviderEndpoints e;
        e.openai_embeddings = fake.url("/v1/embeddings");
        e.gemini_api = fake.url();
        return e;
    }
    ProviderTimings timings() const {
        ProviderTimings t;
        t.retry = waits.timing([](uint32_t) { return 1; });
        t.retries = 0;
        return t;
    }
};

}  // namespace velmora::testing
