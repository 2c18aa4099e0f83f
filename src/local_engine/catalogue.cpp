#include "local_engine/catalogue.hpp"

#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace velmora {

bool digest_is_known(std::string_view sha256) { return !sha256.empty() && sha256 != kUnknownDigest; }

std::string_view builtin_catalogue_text() {
    // The published digests of these two files are not recorded in this build, so the entries
    // carry kUnknownDigest and cannot be downloaded until a catalogue with digests is fetched.
    static const std::string text = [] {
        const auto model = [](const char* id, const char* name, const char* desc, uint64_t size, uint64_t ram,
                              const char* path) {
            Json m = Json::object();
            m["id"] = id;
            m["name"] = name;
            m["desc"] = desc;
            m["size"] = size;
            m["minRamGb"] = ram;
            m["url"] = std::string(kModelHostingBase) + path;
            m["sha256"] = std::string(kUnknownDigest);
            return m;
        };
        Json manifest = Json::object();
        manifest["version"] = 1;
        manifest["models"] = Json::array({
            model("bonsai-8b", "Bonsai 8B (1-bit)", "PrismML Bonsai 8B — about 1.1 GB, quick on any modern CPU.",
                  1158654496, 4, "/prism-ml/Bonsai-8B-gguf/resolve/main/Bonsai-8B-Q1_0.gguf"),
            model("bonsai-27b", "Bonsai 27B (1-bit)",
                  "PrismML Bonsai 27B — about 3.8 GB, the strongest local quality; slower on CPU.", 3803452480, 8,
                  "/prism-ml/Bonsai-27B-gguf/resolve/main/Bonsai-27B-Q1_0.gguf"),
        });
        return dump_json(manifest);
    }();
    return text;
}

}  // namespace velmora
