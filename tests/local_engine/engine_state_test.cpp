// The engine's state as the pages and the providers see it: the status payload, settings.local,
// the model files that count as downloaded, start-up loading, local_delete and the catalogue
// refresh against a loopback cloud.
#include "local_engine/engine_state.hpp"

#include <gtest/gtest.h>

#include "local_engine/catalogue_refresh.hpp"
#include "settings/settings.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using testing::EngineFixture;
using testing::read_file;
using testing::test_model;
using testing::write_file;

const std::string kDigest(64, 'a');

LocalModel model_with_digest(std::string id, std::string digest) {
    LocalModel m = test_model(std::move(id), "https://example.invalid/m.gguf", "x");
    m.sha256 = std::move(digest);
    return m;
}

struct EngineStateTest : EngineFixture {};

TEST_F(EngineStateTest, FreshStartUpIsIdleWithTheBuiltInModelsAndSettingsSayNotRunning) {
    setup_local_engine(*engine);
    const Json p = local("local_status").value();
    EXPECT_EQ(p["state"], "idle");
    EXPECT_EQ(p["modelId"], "");
    EXPECT_EQ(p["port"], 0);
    EXPECT_EQ(p["apiKey"], "");
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(p["progress"], Json({{"got", 0}, {"total", 0}}));
    ASSERT_EQ(p["models"].size(), 2u);
    EXPECT_EQ(p["models"][0]["id"], "bonsai-8b");
    EXPECT_EQ(p["models"][0]["minRamGb"], 4);
    EXPECT_EQ(p["models"][0]["downloaded"], false);
    EXPECT_EQ(p["models"][1]["running"], false);
    EXPECT_EQ(settings_local(), Json({{"modelId", ""}, {"port", 0}, {"running", false}, {"apiKey", ""}}));
    EXPECT_TRUE(events("local-llm").empty());
}

TEST_F(EngineStateTest, PayloadShowsPortAndKeyOnlyWhileRunning) {
    install({model_with_digest("a", kDigest), model_with_digest("b", kDigest)});
    struct Case {
        EngineStatus status;
        std::string state, model, error;
        int port;
        bool key_shown;
        Json progress;
        bool a_running;
    };
    const std::vector<Case> cases = {
        {EngineStatus::idle(), "idle", "", "", 0, false, {{"got", 0}, {"total", 0}}, false},
        {EngineStatus::starting("a"), "starting", "a", "", 0, false, {{"got", 0}, {"total", 0}}, false},
        {EngineStatus::running("a", 4321), "running", "a", "", 4321, true, {{"got", 0}, {"total", 0}}, true},
        {EngineStatus::error("a", "it broke"), "error", "a", "it broke", 0, false, {{"got", 0}, {"total", 0}}, false},
        {EngineStatus::downloading("b", 5, 9), "downloading", "b", "", 0, false, {{"got", 5}, {"total", 9}}, false},
    };
    for (const auto& c : cases) {
        Json p;
        {
            auto guard = engine->lock.try_lock();
            engine->fields.status = c.status;
            engine->fields.api_key = "k";
            p = llama_status_json(*engine, engine->fields);
        }
        SCOPED_TRACE(c.state);
        EXPECT_EQ(p["state"], c.state);
        EXPECT_EQ(p["modelId"], c.model);
        EXPECT_EQ(p["port"], c.port);
        EXPECT_EQ(p["apiKey"], c.key_shown ? "k" : "");
        EXPECT_EQ(p["error"], c.error);
        EXPECT_EQ(p["progress"], c.progress);
        EXPECT_EQ(p["models"][0]["running"], c.a_running);
        EXPECT_EQ(p["models"][1]["running"], false);
    }
}

TEST_F(EngineStateTest, PersistWritesExactlyFourMembersAndNeverThePublishedChannel) {
    auto changes = state.store->subscribe();
    struct Case {
        const char* name;
        Json before;
        Json after;
    };
    const Json local = {{"modelId", "m"}, {"port", 7}, {"running", true}, {"apiKey", "key"}};
    const std::vector<Case> cases = {
        {"absent", Json(), Json({{"local", local}})},
        {"a string", Json("text"), Json({{"local", local}})},
        {"extra members", Json({{"theme", "dark"}, {"local", {{"modelId", "old"}, {"extra", 1}}}}),
         Json({{"theme", "dark"}, {"local", local}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before.is_null()) state.store->store_remove_items("local", {"settings"});
        else state.store->store_write_area("local", Json({{"settings", c.before}}));
        while (changes.try_recv()) {
        }
        views.clear_records();
        persist_local_state(*engine, "m", 7, true, "key");
        EXPECT_EQ(state.store->store_get("settings"), c.after);
        EXPECT_FALSE(changes.try_recv().has_value());
        const auto sent = events("storage-changed");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["area"], "local");
        EXPECT_TRUE(sent[0].contains("seq"));
        EXPECT_EQ(sent[0]["changes"]["settings"]["newValue"], c.after);
        // The same values again change nothing and tell nobody.
        views.clear_records();
        persist_local_state(*engine, "m", 7, true, "key");
        EXPECT_TRUE(events("storage-changed").empty());
    }
    // Without a model id the stored one stays.
    persist_local_state(*engine, std::nullopt, 0, false, "");
    EXPECT_EQ(settings_local()["modelId"], "m");
}

TEST_F(EngineStateTest, LocalLlmEventHasNoSeq) {
    install({model_with_digest("a", kDigest)});
    ASSERT_TRUE(local("local_delete", {{"modelId", "a"}}));
    const auto sent = events("local-llm");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].contains("seq"));
    EXPECT_EQ(sent[0]["state"], "idle");
}

TEST_F(EngineStateTest, MarkerVariants) {
    const LocalModel m = model_with_digest("a", std::string(64, 'A'));
    const auto gguf = model_gguf_path(engine->models_dir, m);
    const auto ok = model_ok_path(engine->models_dir, m);
    struct Case {
        const char* name;
        bool with_gguf;
        std::optional<std::string> marker;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"marker with a line end", true, std::string(64, 'a') + "\n", true},
        {"marker in upper case", true, std::string(64, 'A'), false},
        {"model without marker", true, std::nullopt, false},
        {"marker without model", false, std::string(64, 'a'), false},
        {"marker not UTF-8", true, std::string("\xff") + std::string(63, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(engine->models_dir);
        if (c.with_gguf) write_file(gguf, "bytes");
        if (c.marker) write_file(ok, *c.marker);
        EXPECT_EQ(model_downloaded(*engine, m), c.counts);
    }
    // An entry whose digest is not known never counts, whatever is on disk.
    const LocalModel unknown = model_with_digest("a", std::string(kUnknownDigest));
    write_file(gguf, "bytes");
    write_file(ok, std::string(kUnknownDigest));
    EXPECT_FALSE(model_downloaded(*engine, unknown));
}

TEST_F(EngineStateTest, DeleteRefusalsComeInOrderAndFilesGoWithoutTouchingTheStatus) {
    const LocalModel a = model_with_digest("a", kDigest);
    install({a});
    {
        auto guard = engine->lock.try_lock();
        engine->fields.busy = true;
    }
    EXPECT_EQ(local("local_delete", {{"modelId", "nope"}}).error(), "Another download or start is already in progress.");
    {
        auto guard = engine->lock.try_lock();
        engine->fields.busy = false;
        engine->fields.status = EngineStatus::running("a", 1);
    }
    EXPECT_EQ(local("local_delete", {{"modelId", "a"}}).error(), "Stop this model before deleting it.");
    {
        auto guard = engine->lock.try_lock();
        engine->fields.status = EngineStatus::error("a", "broken");
    }
    EXPECT_EQ(local("local_delete", {{"modelId", "A"}}).error(), "That model is not in the catalogue.");
    // No files at all: still a success.
    EXPECT_TRUE(local("local_delete", {{"modelId", "a"}}));
    write_file(model_gguf_path(engine->models_dir, a), "g");
    write_file(model_ok_path(engine->models_dir, a), kDigest);
    write_file(model_part_path(engine->models_dir, a), "p");
    write_file(engine->models_dir / "other.gguf", "o");
    const Json p = local("local_delete", {{"modelId", "a"}}).value();
    EXPECT_FALSE(std::filesystem::exists(model_gguf_path(engine->models_dir, a)));
    EXPECT_FALSE(std::filesystem::exists(model_ok_path(engine->models_dir, a)));
    EXPECT_FALSE(std::filesystem::exists(model_part_path(engine->models_dir, a)));
    EXPECT_TRUE(std::filesystem::exists(engine->models_dir / "other.gguf"));
    EXPECT_EQ(p["state"], "error");
    EXPECT_EQ(p["error"], "broken");
}

TEST_F(EngineStateTest, StartUpLoadingFallsBackAndLeavesAnUnusableFileAsItIs) {
    const std::string version2 = R"({"version":2,"models":[{"id":"x","name":"X","size":1,"url":"https://h/x","sha256":")" +
                                 kDigest + R"("}]} )";
    write_file(engine->manifest_path, version2);
    write_file(engine->pid_path, "12345");
    setup_local_engine(*engine);
    const Json p = local("local_status").value();
    ASSERT_EQ(p["models"].size(), 2u);
    EXPECT_EQ(p["models"][0]["id"], "bonsai-8b");
    EXPECT_EQ(read_file(engine->manifest_path), version2);
    EXPECT_FALSE(std::filesystem::exists(engine->pid_path));

    const std::string good = R"({"version":1,"models":[{"id":"x","name":"X","size":1,"url":"https://h/x","sha256":")" +
                             kDigest + R"("}]})";
    write_file(engine->manifest_path, good);
    setup_local_engine(*engine);
    const Json q = local("local_status").value();
    ASSERT_EQ(q["models"].size(), 1u);
    EXPECT_EQ(q["models"][0]["id"], "x");
}

std::string catalogue_text(const std::string& id, uint64_t size = 10) {
    return R"({"version":1,"models":[{"id":")" + id + R"(","name":"N","size":)" + std::to_string(size) +
           R"(,"url":"https://h/f.gguf","sha256":")" + kDigest + R"("}]})";
}

TEST_F(EngineStateTest, RefreshTakesAUsableCatalogueWhateverTheStatusAndWritesItAsReceived) {
    testing::FakeProvider cloud;
    setup_local_engine(*engine);
    state.store->store_write_area("local", Json({{"settings", {{"cloud", {{"baseUrl", "  " + cloud.url("//") + "  "}}}}}}));

    // An empty list and a size of 0 change nothing.
    for (const std::string& body : {std::string(R"({"version":1,"models":[]})"), catalogue_text("z", 0)}) {
        cloud.reply(testing::FakeReply::text(200, body, "application/json"));
        const Json p = local("local_manifest_refresh").value();
        EXPECT_EQ(p["models"][0]["id"], "bonsai-8b");
        EXPECT_EQ(p["refreshError"],
                  "Could not reach AI Velmora to refresh the model list: its answer was not a usable model list.");
        EXPECT_EQ(p["builtinList"], true);
        EXPECT_FALSE(std::filesystem::exists(engine->manifest_path));
    }
    const std::string body = catalogue_text("fresh");
    cloud.reply(testing::FakeReply::text(500, body, "application/json"));
    const Json p = local("local_manifest_refresh").value();
    ASSERT_EQ(p["models"].size(), 1u);
    EXPECT_EQ(p["models"][0]["id"], "fresh");
    EXPECT_EQ(p["refreshError"], "");
    EXPECT_EQ(p["builtinList"], false);
    EXPECT_EQ(read_file(engine->manifest_path), body);
    ASSERT_EQ(cloud.request_count(), 3u);
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.target, "/api/desktop/local-models");
    EXPECT_TRUE(events("local-llm").empty());
}

struct RefreshFailureTest : EngineFixture {
    static EngineOptions short_refresh() {
        EngineOptions o = testing::quick_engine_options();
        o.refresh_timeout = std::chrono::milliseconds(300);
        return o;
    }
    RefreshFailureTest() : EngineFixture(short_refresh()) {}
};

// A cloud that refuses the connection or never answers: the command still answers, keeps the
// list it had and says in words why nothing was fetched.
TEST_F(RefreshFailureTest, AFailedRefreshSaysWhyAndThatTheBuiltInListStays) {
    setup_local_engine(*engine);
    uint16_t closed_port = 0;
    {
        testing::FakeProvider gone;
        closed_port = gone.port();
    }
    testing::FakeProvider silent;
    silent.always(testing::FakeReply::hang_up());
    struct Case {
        std::string base;
        const char* reason;
    };
    for (const auto& [base, reason] : std::vector<Case>{
             {"http://127.0.0.1:" + std::to_string(closed_port), "the server could not be reached (the connection was refused)"},
             {silent.url("/"), "the server did not answer in time"},
             {"not an address", "the model list's address is not usable"},
         }) {
        state.store->store_write_area("local", Json({{"settings", {{"cloud", {{"baseUrl", base}}}}}}));
        const Json p = local("local_manifest_refresh").value();
        EXPECT_EQ(p["refreshError"], std::string("Could not reach AI Velmora to refresh the model list: ") + reason + ".")
            << base;
        EXPECT_EQ(p["builtinList"], true) << base;
        ASSERT_EQ(p["models"].size(), 2u) << base;
        EXPECT_EQ(p["models"][0]["id"], "bonsai-8b");
    }
    EXPECT_FALSE(std::filesystem::exists(engine->manifest_path));
}

TEST(LocalManifestUrl, BaseAddressChoices) {
    const std::string builtin = std::string(kBuiltinCloudBaseUrl) + "/api/desktop/local-models";
    struct Case {
        Json settings;
        std::string url;
    };
    const std::vector<Case> cases = {
        {Json::object(), builtin},
        {Json("text"), builtin},
        {Json({{"cloud", {{"baseUrl", "   "}}}}), builtin},
        {Json({{"cloud", {{"baseUrl", 5}}}}), builtin},
        {Json({{"cloud", {{"baseUrl", " https://c.example// "}}}}), "https://c.example/api/desktop/local-models"},
        {Json({{"cloud", {{"baseUrl", "https://c.example"}}}}), "https://c.example/api/desktop/local-models"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_manifest_url(c.settings), c.url) << dump_json(c.settings);
}

}  // namespace
}  // namespace velmora
