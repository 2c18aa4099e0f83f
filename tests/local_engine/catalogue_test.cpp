#include "local_engine/catalogue.hpp"

#include <string>
#include <vector>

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

const std::string kHex(64, 'b');

std::string entry(const std::string& members) {
    return R"({"id":"m","name":"M","size":5,"url":"https://h/m.gguf","sha256":")" + kHex + R"(")" +
           (members.empty() ? "" : "," + members) + "}";
}
std::string manifest(const std::string& models, const std::string& extra = "") {
    return R"({"version":1,"models":[)" + models + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ParseLocalManifest, WholeTextRules) {
    struct Case {
        const char* name;
        std::string text;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"valid", manifest(entry("")), 1},
        {"the built-in text", std::string(builtin_catalogue_text()), 2},
        {"empty text", "", 0},
        {"not an object", "[1]", 0},
        {"version absent", R"({"models":[)" + entry("") + "]}", 0},
        {"version 2", R"({"version":2,"models":[)" + entry("") + "]}", 0},
        {"version 1.0", R"({"version":1.0,"models":[)" + entry("") + "]}", 0},
        {"models absent", R"({"version":1})", 0},
        {"models not an array", R"({"version":1,"models":{}})", 0},
        {"a fraction in minRamGb", manifest(entry(R"("minRamGb":4.5)")), 0},
        {"4.0 as a size", manifest(R"({"id":"m","name":"M","size":4.0,"url":"https://h/m","sha256":")" + kHex + R"("})"), 0},
        {"an exponent", manifest(R"({"id":"m","name":"M","size":1e9,"url":"https://h/m","sha256":")" + kHex + R"("})"), 0},
        {"a negative number", manifest(entry(R"("minRamGb":-1)")), 0},
        {"a number past 64 bits", manifest(entry(R"("minRamGb":18446744073709551616)")), 0},
        {"the largest 64-bit number", manifest(entry(R"("minRamGb":18446744073709551615)")), 1},
        {"desc null", manifest(entry(R"("desc":null)")), 0},
        {"name missing", manifest(R"({"id":"m","size":5,"url":"https://h/m","sha256":")" + kHex + R"("})"), 0},
        {"a known key twice in an entry", manifest(entry(R"("id":"n")")), 0},
        {"a known key twice in the catalogue", manifest(entry(""), R"("version":1)"), 0},
        {"an unknown key twice", manifest(entry(R"("x":1,"x":null)"), R"("y":[1.5],"y":"z")"), 1},
        {"a known key name twice inside an unknown member", manifest(entry(R"("x":{"id":1,"id":2})")), 1},
        {"text after the closing brace", manifest(entry("")) + " x", 0},
        {"white space after the closing brace", manifest(entry("")) + " \n\t", 1},
        {"an entry that is not an object", manifest(entry("") + ",5"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_local_manifest(c.text).size(), c.entries) << c.name;
}

TEST(ParseLocalManifest, EntryRulesDropOnlyTheEntry) {
    auto e = [](const std::string& id, const std::string& url, const std::string& sha, const std::string& size) {
        return R"({"id":")" + id + R"(","name":"N","size":)" + size + R"(,"url":")" + url + R"(","sha256":")" + sha +
               R"("})";
    };
    const std::string ok_url = "https://h/m.gguf";
    const std::string text = manifest(e("first", ok_url, kHex, "1") + "," + e("has space", ok_url, kHex, "1") + "," +
                                      e("plain-http", "http://h/m.gguf", kHex, "1") + "," +
                                      e("upper-scheme", "HTTPS://h/m.gguf", kHex, "1") + "," +
                                      e("bare-scheme", "https://", kHex, "1") + "," +
                                      e("short-digest", ok_url, kHex.substr(1), "1") + "," +
                                      e("bad-digest", ok_url, "g" + kHex.substr(1), "1") + "," +
                                      e("size-zero", ok_url, kHex, "0") + "," + e("", ok_url, kHex, "1") + "," +
                                      e("Upper_Case-1", ok_url, std::string(64, 'F'), "1") + "," +
                                      e("first", ok_url, kHex, "2"));
    const auto models = parse_local_manifest(text);
    // "https://" alone is 8 bytes with the right beginning: kept.
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].id, "first");
    EXPECT_EQ(models[1].id, "bare-scheme");
    EXPECT_EQ(models[2].id, "Upper_Case-1");
    EXPECT_EQ(models[3].id, "first");
    EXPECT_EQ(models[3].size, 2u);
    EXPECT_EQ(models[0].desc, "");
    EXPECT_EQ(models[0].min_ram_gb, 0u);
}

}  // namespace
}  // namespace velmora
