#pragma once
// Texts turned into unit vectors by the first embedding-capable provider of the settings (the
// account cloud, OpenAI, Gemini or a custom OpenAI-compatible endpoint), in batches, with the id
// of the model that made them: memory is saved and searched with these.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/context.hpp"
#include "providers/retry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

inline constexpr std::string_view kNoEmbeddingProviderText =
    "No embedding-capable API key. Add an OpenAI or Gemini key (or a custom OpenAI-compatible endpoint) to use "
    "memory search.";
inline constexpr size_t kEmbeddingBatch = 96;
inline constexpr int kGeminiEmbeddingDimensions = 768;

struct Embeddings {
    std::vector<std::vector<double>> vectors;  // unit length (or all zero), batch after batch
    std::string model;                         // embedding_model of the provider used
};

// The account cloud's base address at the time of a batch, without a trailing "/".
using CloudBaseFn = std::function<std::string()>;

// "text-embedding-3-small" for openai and custom, "gemini-embedding-001", "avmo-embed" for the
// cloud; "" for any other text.
std::string embedding_model(std::string_view provider);

// custom: a base address is set; cloud: the chat provider is the cloud; openai and gemini: the
// key is set. Nothing else embeds.
bool embedding_provider_usable(const Json& settings, std::string_view provider);

// The settings' provider when it can embed, else the first usable of cloud, openai, gemini and
// custom; fails with kNoEmbeddingProviderText when none can.
Result<std::string> choose_embedding_provider(const Json& settings);

// The vectors of an OpenAI-style reply (the cloud's too), ordered by their "index".
std::vector<std::vector<double>> parse_openai_embeddings(const Json& reply);
// The vectors of a Gemini batchEmbedContents reply, in reply order.
std::vector<std::vector<double>> parse_gemini_embeddings(const Json& reply);

// Scaled to length 1; a vector whose squares do not sum to a positive number becomes all zero.
void normalise_vector(std::vector<double>& v);

Json strings_to_json_array(const std::vector<std::string>& texts);

// One attempt's POST to an OpenAI-style endpoint (a bearer key only when the key is set), to
// Gemini (the key always in x-goog-api-key) and to the cloud (the access token as bearer).
RequestBuilderFn embed_request(std::shared_ptr<HttpClient> client, std::string url, std::string key, std::string body);
RequestBuilderFn embed_gemini_request(std::shared_ptr<HttpClient> client, std::string url, std::string key,
                                      std::string body);
RequestBuilderFn embed_cloud_request(std::shared_ptr<HttpClient> client, std::string url, std::string token,
                                     std::string body);

// Embeds the texts in batches of 96, one batch after another; an empty list sends nothing. The
// task type ("" means "RETRIEVAL_DOCUMENT") reaches Gemini only. A failed batch fails the call
// with its sentence. No stop signal reaches it: a user's stop does not cut it short.
Task<Result<Embeddings>> embed_texts(const ProviderContext& ctx, Json settings, std::vector<std::string> texts,
                                     std::string task_type, CloudBaseFn cloud_base);

}  // namespace velmora
