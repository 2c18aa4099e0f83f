#include "local_engine/catalogue.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace velmora {
namespace {

TEST(BuiltinCatalogue, TwoModelsOnTheHostingSiteWithUnknownDigests) {
    const Json manifest = parse_json(builtin_catalogue_text()).value();
    EXPECT_EQ(manifest["version"], 1);
    ASSERT_EQ(manifest["models"].size(), 2u);
    const Json& small = manifest["models"][0];
    EXPECT_EQ(small["id"], "bonsai-8b");
    EXPECT_EQ(small["name"], "Bonsai 8B (1-bit)");
    EXPECT_EQ(small["desc"], "PrismML Bonsai 8B — about 1.1 GB, quick on any modern CPU.");
    EXPECT_EQ(small["size"].get<uint64_t>(), 1158654496u);
    EXPECT_EQ(small["minRamGb"].get<uint64_t>(), 4u);
    EXPECT_EQ(small["url"], "https://huggingface.co/prism-ml/Bonsai-8B-gguf/resolve/main/Bonsai-8B-Q1_0.gguf");
    const Json& large = manifest["models"][1];
    EXPECT_EQ(large["id"], "bonsai-27b");
    EXPECT_EQ(large["size"].get<uint64_t>(), 3803452480u);
    EXPECT_EQ(large["minRamGb"].get<uint64_t>(), 8u);
    EXPECT_EQ(large["desc"], "PrismML Bonsai 27B — about 3.8 GB, the strongest local quality; slower on CPU.");
    for (const auto& m : manifest["models"]) {
        EXPECT_EQ(m["sha256"].get<std::string>().size(), 64u);
        EXPECT_FALSE(digest_is_known(m["sha256"].get<std::string>()));
    }
    EXPECT_TRUE(digest_is_known("ab12000000000000000000000000000000000000000000000000000000000000"));
}

}  // namespace
}  // namespace velmora
