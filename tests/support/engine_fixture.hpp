#pragma once
// The local engine over a real store, a fresh data folder, the shell's command layer and a
// FakeViewHost that records the events: the local_* commands as the pages call them. The waits
// are short, and llama-server is looked for only where a test puts it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "local_engine/catalogue.hpp"
#include "local_engine/engine_state.hpp"
#include "local_engine/local_commands.hpp"
#include "platform/process/supervised_child.hpp"
#include "shell/store/store.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::testing {

inline EngineOptions quick_engine_options() {
    EngineOptions o;
    o.search_path = "";
    o.health_pause = std::chrono::milliseconds(50);
    o.watch_period = std::chrono::milliseconds(200);
    o.ready_limit = std::chrono::milliseconds(20000);
    o.progress_every = std::chrono::milliseconds(0);
    return o;
}

inline LocalModel test_model(std::string id, std::string url, std::string_view bytes) {
    LocalModel m;
    m.id = std::move(id);
    m.name = "Test " + m.id;
    m.desc = "a test model";
    m.size = bytes.size();
    m.min_ram_gb = 1;
    m.url = std::move(url);
    m.sha256 = sha256_hex(bytes);
    return m;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The executor of the fixtures' stores (its change channel has no listener here).
inline asio::any_io_executor store_executor() {
    static Runtime* runtime = new Runtime(1);
    return runtime->executor();
}

class EngineFixture : public ShellFixture {
public:
    explicit EngineFixture(EngineOptions options = quick_engine_options())
        : ShellFixture(std::make_shared<Store>(store_executor(), StoreArea{}, StoreArea{})),
          engine(std::make_shared<LocalEngineState>(state, runtime, children, data.path(), std::move(options))) {
        add_local_engine_commands(commands, engine);
    }
    ~EngineFixture() override {
        engine->tasks.cancel_all();
        engine->tasks.wait_all(std::chrono::seconds(5));
        engine->fields.process.reset();
    }

    // The catalogue a test works with, as a download or start would find it.
    void install(std::vector<LocalModel> models) {
        auto guard = engine->lock.try_lock();
        ASSERT_TRUE(guard.has_value());
        engine->fields.catalogue = std::move(models);
    }

    Result<Json> local(const std::string& name, Json args = Json::object()) { return call("options", name, std::move(args)); }

    // Polls local_status until `done` holds for its payload.
    Json wait_status(const std::function<bool(const Json&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Json last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = local("local_status");
            if (r) {
                last = *r;
                if (done(last)) return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the status never came: " << dump_json(last);
        return last;
    }
    Json wait_state(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_status([&](const Json& p) { return p["state"] == s; }, limit);
    }

    std::vector<Json> events(const std::string& name) {
        loop.drain();
        std::vector<Json> out;
        for (const auto& e : views.emitted_to("options"))
            if (e.event == name) out.push_back(e.payload);
        return out;
    }

    Json settings_local() {
        const Json settings = state.store->store_get("settings");
        const Json* local = json_member(settings, "local");
        return local ? *local : Json();
    }

    TempDir data;
    ChildRegistry children;
    std::shared_ptr<LocalEngineState> engine;
};

}  // namespace velmora::testing
