// Workflows started by local programs in the real program: a graph with a webhook trigger saved
// to the store opens the webhook port, and a POST to its path starts a run recorded as a
// webhook run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/program.hpp"

namespace velmora {
namespace {

using testing::Program;

uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One request on a fresh connection; all that came back until the server closed.
std::string post(uint16_t port, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

TEST(WebhookTrigger, ASavedWebhookGraphListensAndAPostStartsARun) {
    Program program;
    auto started = program.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    const uint16_t port = free_port();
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
