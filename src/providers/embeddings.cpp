#include "providers/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "providers/openai_compat.hpp"
#include "settings/settings.hpp"

namespace velmora {

namespace {

constexpr const char* kEmbeddingProviders[] = {"cloud", "openai", "gemini", "custom"};
constexpr std::string_view kGeminiEmbedPath = "/v1beta/models/gemini-embedding-001:batchEmbedContents";
constexpr uint64_t kEmbedAttemptLimitMs = 60000;
constexpr uint32_t kEmbedRetries = 3;

std::string embedding_label(std::string_view provider) {
    if (provider == "custom") return "the custom endpoint";
    if (provider == "gemini") return "Google Gemini";
    if (provider == "cloud") return "the AI Velmora cloud";
    return "OpenAI";
}

double component(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

std::vector<double> numbers_of(const Json* list) {
    std::vector<double> out;
    if (!list || !list->is_array()) return out;
    out.reserve(list->size());
    for (const Json& v : *list) out.push_back(component(v));
    return out;
}

// A missing member, a number that is not an integer, or one above the signed range counts as 0.
int64_t index_of(const Json& item) {
    const Json* index = json_member(item, "index");
    if (!index) return 0;
    if (index->is_number_unsigned())
        return index->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? 0
                   : static_cast<int64_t>(index->get<uint64_t>());
    if (index->is_number_integer()) return index->get<int64_t>();
    return 0;
}

struct Batch {
    std::string url;
    RequestBuilderFn builder;
};

Json batch_body(std::string_view provider, const std::vector<std::string>& texts, const std::string& task_type) {
    if (provider == "gemini") {
        Json requests = Json::array();
        for (const auto& text : texts)
            requests.push_back({{"model", "models/gemini-embedding-001"},
                                {"content", {{"parts", Json::array({{{"text", text}}})}}},
                                {"taskType", task_type},
                                {"outputDimensionality", kGeminiEmbeddingDimensions}});
        return {{"requests", std::move(requests)}};
    }
    if (provider == "cloud") return {{"model", embedding_model(provider)}, {"input", strings_to_json_array(texts)}};
    return {{"model", embedding_model(provider)}, {"input", strings_to_json_array(texts)}, {"encoding_format", "float"}};
}

}  // namespace

std::string embedding_model(std::string_view provider) {
    if (provider == "openai" || provider == "custom") return "text-embedding-3-small";
    if (provider == "gemini") return "gemini-embedding-001";
    if (provider == "cloud") return "avmo-embed";
    return {};
}

bool embedding_provider_usable(const Json& settings, std::string_view provider) {
    if (provider == "custom") return !custom_base_url(settings).empty();
    if (provider == "cloud") return json_string_member(settings, "provider") == "cloud";
    return !provider_api_key(settings, provider).empty();
}

Result<std::string> choose_embedding_provider(const Json& settings) {
    const std::string chosen = json_string_member(settings, "provider").value_or("");
    for (const char* key : kEmbeddingProviders)
        if (chosen == key && embedding_provider_usable(settings, key)) return chosen;
    for (const char* key : kEmbeddingProviders)
        if (embedding_provider_usable(settings, key)) return std::string(key);
    return fail(std::string(kNoEmbeddingProviderText));
}

std::vector<std::vector<double>> parse_openai_embeddings(const Json& reply) {
    const Json* data = json_member(reply, "data");
    if (!data || !data->is_array()) return {};
    std::vector<const Json*> items;
    for (const Json& item : *data) items.push_back(&item);
    std::stable_sort(items.begin(), items.end(),
                     [](const Json* a, const Json* b) { return index_of(*a) < index_of(*b); });
    std::vector<std::vector<double>> out;
    out.reserve(items.size());
    for (const Json* item : items) out.push_back(numbers_of(json_member(*item, "embedding")));
    return out;
}

std::vector<std::vector<double>> parse_gemini_embeddings(const Json& reply) {
    const Json* list = json_member(reply, "embeddings");
    if (!list || !list->is_array()) return {};
    std::vector<std::vector<double>> out;
    out.reserve(list->size());
    for (const Json& item : *list) out.push_back(numbers_of(json_member(item, "values")));
    return out;
}

void normalise_vector(std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x * x;
    if (sum > 0) {
        const double length = std::sqrt(sum);
        for (double& x : v) x /= length;
    } else {
        std::fill(v.begin(), v.end(), 0.0);
    }
}

Json strings_to_json_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

RequestBuilderFn embed_request(std::shared_ptr<HttpClient> client, std::string url, std::string key, std::string body) {
    HttpHeaders headers{{"content-type", "application/json"}};
    if (!key.empty()) headers.push_back({"authorization", "Bearer " + key});
    return post_json_request(std::move(client), std::move(url), std::move(headers), std::move(body));
}

RequestBuilderFn embed_gemini_request(std::shared_ptr<HttpClient> client, std::string url, std::string key,
                                      std::string body) {
    HttpHeaders headers{{"content-type", "application/json"}, {"x-goog-api-key", std::move(key)}};
    return post_json_request(std::move(client), std::move(url), std::move(headers), std::move(body));
}

RequestBuilderFn embed_cloud_request(std::shared_ptr<HttpClient> client, std::string url, std::string token,
                                     std::string body) {
    HttpHeaders headers{{"content-type", "application/json"}, {"authorization", "Bearer " + token}};
    return post_json_request(std::move(client), std::move(url), std::move(headers), std::move(body));
}

Task<Result<Embeddings>> embed_texts(const ProviderContext& ctx, Json settings, std::vector<std::string> texts,
                                     std::string task_type, CloudBaseFn cloud_base) {
    auto chosen = choose_embedding_provider(settings);
    if (!chosen) co_return fail(std::move(chosen.error()));
    const std::string provider = *chosen;
    if (task_type.empty()) task_type = "RETRIEVAL_DOCUMENT";
    const std::string label = embedding_label(provider);
    const std::string key = provider_api_key(settings, provider);

    Embeddings result;
    result.model = embedding_model(provider);
    // Nothing raises it: an embedding in flight finishes even when the user stops the turn.
    StopSignal never(co_await boost::asio::this_coro::executor);
    // Embeddings keep their own limits; a context with shorter ones (a test's) shortens them.
    const uint64_t attempt_limit = std::min(ctx.timings().attempt_limit_ms, kEmbedAttemptLimitMs);
    const uint32_t retries = std::min(ctx.timings().retries, kEmbedRetries);

    for (size_t start = 0; start < texts.size(); start += kEmbeddingBatch) {
        const size_t end = std::min(texts.size(), start + kEmbeddingBatch);
        const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                             texts.begin() + static_cast<std::ptrdiff_t>(end));
        std::string body = dump_json(batch_body(provider, batch, task_type));
        RequestBuilderFn builder;
        if (provider == "cloud") {
            auto token = co_await ctx.cloud_access_token();
            if (!token) co_return fail(std::move(token.error()));
            const std::string base = cloud_base ? cloud_base() : std::string(kBuiltinCloudBaseUrl);
            builder = embed_cloud_request(ctx.client(), base + "/v1/embeddings", *token, std::move(body));
        } else if (provider == "gemini") {
            builder = embed_gemini_request(ctx.client(), ctx.endpoints().gemini_api + std::string(kGeminiEmbedPath),
                                           key, std::move(body));
        } else if (provider == "custom") {
            builder = embed_request(ctx.client(), custom_base_url(settings) + "/embeddings", key, std::move(body));
        } else {
            builder = embed_request(ctx.client(), ctx.endpoints().openai_embeddings, key, std::move(body));
        }

        auto sent = co_await send_with_retry(builder, attempt_limit, label, retries, never, ctx.timings().retry);
        if (!sent) co_return fail(failure_text(sent.error()));
        HttpResponse response = std::move(*sent);
        if (response.status() < 200 || response.status() > 299) {
            std::string message = co_await provider_error_message(std::move(response), never, ctx.timings().body_limit_ms);
            co_return fail(std::move(message));
        }
        auto reply = co_await read_json_reply(response, ctx.timings().body_limit_ms, label, never);
        if (!reply) co_return fail(failure_text(reply.error()));

        auto vectors = provider == "gemini" ? parse_gemini_embeddings(*reply) : parse_openai_embeddings(*reply);
        for (auto& v : vectors) {
            normalise_vector(v);
            result.vectors.push_back(std::move(v));
        }
    }
    co_return result;
}

}  // namespace velmora
