// Quitting while a request still waits on the network: the program ends with status 0 and the
// last change is in the store file. The cloud base of the settings points at a server on
// 127.0.0.1 that takes each request and never answers, so the request is still open at exit.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "shell/store/store_file.hpp"
#include "support/program.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::Program;
using namespace std::chrono_literals;

using testing::SilentServer;

struct InFlightCase {
    const char* name;
    // Run in the side panel: starts the request and returns without waiting for its answer.
    const char* start;
};

constexpr InFlightCase kCases[] = {
    {"cloud link start", "window.__pending = api.invoke('cloud_link_start', {}).catch(() => null);"},
    {"local manifest refresh", "window.__pending = api.invoke('local_manifest_refresh', {}).catch(() => null);"},
    {"page fetch", "const rid = await api.invoke('plugin:http|fetch', {url: base + '/silent', method: 'GET'});"
                   "window.__pending = api.invoke('plugin:http|fetch_send', {rid}).catch(() => null);"},
};

TEST(QuitWithARequestInFlight, EndsCleanlyAndSavesTheLastChange) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SilentServer silent;
        Program program;
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
        const std::string base = dump_json(Json(silent.url()));
        auto seeded = program.eval("sidebar",
                                   "const api = window.__VELMORA__;"
                                   "const s = (await api.invoke('storage_get', {area: 'local', keys: ['settings']})).settings || {};"
                                   "s.cloud = Object.assign({}, s.cloud, {baseUrl: " + base + "});"
                                   "await api.invoke('storage_set', {area: 'local', items: {settings: s}}); return true;");
        ASSERT_TRUE(seeded.has_value()) << seeded.error();
        auto begun = program.eval("sidebar", "const api = window.__VELMORA__; const base = " + base + ";" + c.start +
                                                 " return true;");
        ASSERT_TRUE(begun.has_value()) << begun.error();
        ASSERT_TRUE(silent.wait_for_request()) << program.output();

        auto set = program.eval("sidebar", "await window.__VELMORA__.invoke('storage_set', {area: 'local', items: "
                                           "{lastWords: " + dump_json(Json(c.name)) + "}}); return true;");
        ASSERT_TRUE(set.has_value()) << set.error();
        auto code = program.quit();
        ASSERT_TRUE(code.has_value()) << code.error() << program.output();
        EXPECT_EQ(*code, 0) << program.output();
        auto saved = parse_json(testing::read_text_file(program.data_dir() / kStoreFileName));
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ((*saved)["lastWords"], std::string(c.name)) << program.output();
    }
}

}  // namespace
}  // namespace velmora
