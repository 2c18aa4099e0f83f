// Workflows started by local programs in the real program: a graph with a webhook trigger saved
// to the store opens the webhook port, and a POST to its path starts a run recorded as a
// webhook run.

#include <string>

#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/program.hpp"
#include "support/raw_http_server.hpp"

namespace velmora {
namespace {

using testing::Program;
using testing::raw_exchange;
using testing::unused_port;

// One request on a fresh connection; all that came back until the server closed.
std::string post(uint16_t port, const std::string& path, const std::string& body) {
    return raw_exchange(port,
                        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body,
                        false);
}

TEST(WebhookTrigger, ASavedWebhookGraphListensAndAPostStartsARun) {
    Program program;
    auto started = program.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    const uint16_t port = unused_port();
    const std::string graph =
        R"({"id":"ghook","name":"From outside","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"orders","method":"POST"}},)"
        R"({"id":"s","type":"transform.set","params":{"assignments":[{"name":"item","value":"{{ input.body.item }}"}]}}],)"
        R"("edges":[{"from":"w","to":"s"}]})";
    auto saved = program.eval("sidebar", "const api = window.__VELMORA__;"
                                         "const s = (await api.invoke('storage_get', {area: 'local', keys: 'settings'})).settings || {};"
                                         "s.workflowHookPort = " + std::to_string(port) + ";"
                                         "await api.invoke('storage_set', {area: 'local', items: {settings: s, workflowGraphs: [" +
                                         graph + "]}}); return true;");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto listening = program.wait_until("sidebar",
                                        "const v = await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: "
                                        "'workflowHooks'}); return !!(v.workflowHooks && v.workflowHooks.listening);");
    ASSERT_TRUE(listening.has_value()) << listening.error() << program.output();
    auto hooks = program.eval("sidebar", "return (await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: "
                                         "'workflowHooks'})).workflowHooks;");
    ASSERT_TRUE(hooks.has_value()) << hooks.error();
    EXPECT_EQ((*hooks)["port"], port);
    EXPECT_EQ(dump_json((*hooks)["paths"]), R"(["/orders"])");

    const std::string reply = post(port, "/orders", R"({"item":"tea"})");
    EXPECT_EQ(reply, "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: "
                     "close\r\n\r\n{\"ok\":true}");
    auto recorded = program.wait_until("sidebar",
                                       "const v = await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: "
                                       "'workflowRuns'}); const r = v.workflowRuns && v.workflowRuns.ghook;"
                                       "return !!(r && r.length && r[0].status === 'ok');");
    ASSERT_TRUE(recorded.has_value()) << recorded.error() << program.output();
    auto run = program.eval("sidebar", "return (await window.__VELMORA__.invoke('storage_get', {area: 'local', keys: "
                                       "'workflowRuns'})).workflowRuns.ghook[0];");
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ((*run)["source"], "webhook");
    EXPECT_EQ(dump_json((*run)["nodes"][1]["output"]), R"({"item":"tea"})");
}

}  // namespace
}  // namespace velmora
