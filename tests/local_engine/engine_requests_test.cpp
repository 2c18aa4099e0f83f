// What the engine's own requests carry on the wire: the health checks of a started model, a
// download and the model list's request send no header of the program's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "local_engine/catalogue_refresh.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_provider.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

using testing::read_file;
using testing::write_file;

// The folder of the stand-in exists before the engine that searches it.
struct StandInFolder {
    testing::TempDir bin;
};

EngineOptions options_with_path(const std::filesystem::path& dir) {
    EngineOptions o = testing::quick_engine_options();
    o.search_path = "relative:" + dir.string();
    return o;
}

struct EngineRequestsTest : StandInFolder, testing::EngineFixture {
    EngineRequestsTest() : EngineFixture(options_with_path(bin.path())) {
        std::filesystem::create_symlink(VELMORA_FAKE_LLAMA_SERVER, bin / "llama-server");
        heads = data / "requests.txt";
        ::setenv("FAKE_LLAMA_REQUESTS", heads.c_str(), 1);
        ::unsetenv("FAKE_LLAMA_MODE");
        ::unsetenv("FAKE_LLAMA_RECORD");
    }
    ~EngineRequestsTest() override { ::unsetenv("FAKE_LLAMA_REQUESTS"); }

    std::filesystem::path heads;
};

TEST_F(EngineRequestsTest, HealthDownloadAndModelListSendNoUserAgent) {
    testing::FakeProvider cloud;
    const std::string bytes = "model bytes";
    LocalModel model = testing::test_model("m", cloud.url("/files/m.gguf"), bytes);
    // The list's own entries are https addresses; the download below is of a loopback one.
    const std::string catalogue = R"({"version":1,"models":[{"id":"m","name":"M","size":)" +
                                  std::to_string(bytes.size()) + R"(,"url":"https://h/m.gguf","sha256":")" +
                                  model.sha256 + R"("}]})";
    cloud.respond([&](const testing::CapturedRequest& r) {
        if (r.path() == "/api/desktop/local-models") return testing::FakeReply::text(200, catalogue, "application/json");
        return testing::FakeReply::text(200, bytes);
    });
    state.store->store_write_area("local", Json({{"settings", {{"cloud", {{"baseUrl", cloud.url("")}}}}}}));

    ASSERT_EQ(local("local_manifest_refresh").value()["models"][0]["id"], "m");
    install({model});
    ASSERT_TRUE(local("local_download", {{"modelId", "m"}}));
    ASSERT_EQ(wait_status([](const Json& p) { return p["state"] == "idle" || p["state"] == "error"; })["state"], "idle");
    ASSERT_EQ(cloud.request_count(), 2u);
    for (const auto& r : cloud.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_FALSE(r.header("user-agent").has_value());
    }

    ASSERT_TRUE(local("local_start", {{"modelId", "m"}}));
    wait_state("running");
    const std::string seen = read_file(heads);
    EXPECT_NE(seen.find("GET /health "), std::string::npos) << seen;
    EXPECT_EQ(ascii_lower(seen).find("user-agent:"), std::string::npos) << seen;
    EXPECT_TRUE(local("local_stop"));
}

}  // namespace
}  // namespace velmora
