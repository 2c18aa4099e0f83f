// The brain's start-up in the real program: the page context menus are in the session area and
// the first start is marked.
#include <gtest/gtest.h>

#include "support/program.hpp"

namespace velmora {
namespace {

using testing::Program;

TEST(BrainStartup, MarksTheFirstStartAndWritesTheContextMenus) {
    Program program;
    auto started = program.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto ready = program.wait_until("sidebar",
                                    "const s = await window.__VELMORA__.invoke('storage_get', {area: 'session', keys: "
                                    "'__contextMenus'}); return Array.isArray(s.__contextMenus);");
    ASSERT_TRUE(ready.has_value()) << ready.error() << program.output();
    auto menus = program.eval("sidebar",
                              "const s = await window.__VELMORA__.invoke('storage_get', {area: 'session', keys: "
                              "'__contextMenus'}); return s.__contextMenus.map(m => m.id);");
    ASSERT_TRUE(menus.has_value()) << menus.error();
    EXPECT_EQ(dump_json(*menus), R"(["ask-selection","summarize-page"])");
    auto installed = program.eval("sidebar",
                                  "return await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: "
                                  "'__installed'});");
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(dump_json(*installed), R"({"__installed":true})");
}

}  // namespace
}  // namespace velmora
