// The local webhook server on a free port, driven over raw sockets: every reply byte for byte,
// heads in pieces and too long, secrets, who may call, the busy flag, "lastNode" replies, route
// changes, a taken port, silent clients, malformed heads and a fuzz run that must start nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/task_group.hpp"
#include "support/fake_provider.hpp"
#include "support/graph_run_fixture.hpp"
#include "support/raw_http_server.hpp"
#include "workflows/run/run_driver.hpp"
#include "workflows/triggers/webhook_requests.hpp"
#include "workflows/triggers/webhook_server.hpp"
#include "workflows/triggers/workflow_triggers.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::GraphRunFixture;
using testing::connect_loopback;
using testing::raw_exchange;
using testing::read_to_end;
using testing::send_all;
using testing::unused_port;

std::string reply(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class WebhookServer : public GraphRunFixture {
protected:
    WebhookServer() {
        write_local({{"settings", Json{{"workflowHookPort", port}}}});
        store_graphs(parse(R"([
          {"id":"g1","name":"Orders","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"/hooks/order/","method":" post ","secret":" s3cret "}},
                                              {"id":"a","type":"flow.noop"}],"edges":[{"from":"w","to":"a"}]},
          {"id":"g2","name":"Any","nodes":[{"id":"n1a2b3c","type":"trigger.webhook"},{"id":"a","type":"flow.noop"}],"edges":[{"from":"n1a2b3c","to":"a"}]},
          {"id":"g3","name":"Answer","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"last","respond":"lastNode"}},
                                              {"id":"s","type":"transform.set","params":{"assignments":[{"name":"k","value":"{{ input.query.x }}"}]}}],
                                     "edges":[{"from":"w","to":"s"}]},
          {"id":"g4","name":"Fails","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"broken","respond":"lastNode"}},
                                             {"id":"f","type":"flow.stop","params":{"error":true,"message":"no stock"}}],"edges":[{"from":"w","to":"f"}]},
          {"id":"g5","disabled":true,"nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"off"}}]},
          {"id":"missing-graph-id","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"gone"}}]},
          {"id":"g6","name":"Reads auth","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"creds","respond":"lastNode"}},
                                                  {"id":"s","type":"transform.set","params":{"assignments":[{"name":"auth","value":"{{ input.headers.authorization }}"}]}}],
                                         "edges":[{"from":"w","to":"s"}]}
        ])"));
        // The route whose graph is no longer stored: its graph was saved under another id.
        Json graphs = store->store_get("workflowGraphs");
        register_hooks();
        graphs[5]["id"] = "renamed";
        store_graphs(graphs);
    }
    ~WebhookServer() override { triggers->stop_all(); }

    void register_hooks() { run_task(triggers->register_webhook_triggers(brain)); }

    std::string request(const std::string& method, const std::string& target, const std::string& extra = "",
                        const std::string& body = "") {
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
        if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return raw_exchange(port, head + "\r\n" + body);
    }

    // Waits until the brain is idle again after a run that was answered at once.
    void wait_idle() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (agent_is_busy(*brain) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    uint16_t port = unused_port();
    std::shared_ptr<ProgramWorkflowTriggers> triggers =
        std::make_shared<ProgramWorkflowTriggers>(engine, ScheduleTimings{}, WebhookLimits{std::chrono::milliseconds(1500), 64});
};

TEST_F(WebhookServer, AnswersEveryRequestByteForByte) {
    const std::string listening = R"({"listening":true,"port":)" + std::to_string(port) +
                                  R"(,"base":"http://127.0.0.1:)" + std::to_string(port) + R"(","paths":[)";
    const std::string hooks = dump_json(store->store_get("workflowHooks"));
    EXPECT_EQ(hooks.substr(0, listening.size()), listening);
    for (const char* path : {"/hooks/order", "/n1a2b3c", "/last", "/broken", "/gone"})
        EXPECT_NE(hooks.find(std::string("\"") + path + "\""), std::string::npos) << path;
    EXPECT_EQ(hooks.find("/off"), std::string::npos);
    struct Case {
        const char* method;
        const char* target;
        const char* extra;
        std::string want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"GET", "/nothing", "", reply(404, "Not Found", R"({"ok":false})")},
             {"GET", "/Hooks/order", "", reply(404, "Not Found", R"({"ok":false})")},
             {"GET", "/hooks/order/", "", reply(404, "Not Found", R"({"ok":false})")},
             {"GET", "/hooks/order", "", reply(405, "Method Not Allowed", R"({"ok":false,"error":"method"})")},
             {"post", "/hooks/order", "", reply(401, "Unauthorized", R"({"ok":false,"error":"secret"})")},
             {"POST", "/hooks/order?secret=nope", "X-Webhook-Secret: s3cre\r\n", reply(401, "Unauthorized", R"({"ok":false,"error":"secret"})")},
             {"GET", "/off", "", reply(404, "Not Found", R"({"ok":false})")},
             {"GET", "/gone", "", reply(404, "Not Found", R"({"ok":false,"error":"workflow"})")},
             {"GET", "/n1a2b3c", "Origin: http://127.0.0.1:1\r\n", reply(403, "Forbidden", R"({"ok":false,"error":"origin"})")},
             {"GET", "/n1a2b3c", "Sec-Fetch-Site: cross-site\r\n", reply(403, "Forbidden", R"({"ok":false,"error":"origin"})")},
             {"GET", "/nothing", "Origin: null\r\n", reply(403, "Forbidden", R"({"ok":false,"error":"origin"})")},
         })
        EXPECT_EQ(request(c.method, c.target, c.extra), c.want) << c.method << " " << c.target;
    // A Host other than this server's own, or none.
    for (const std::string& host : std::vector<std::string>{"Host: evil.example:" + std::to_string(port) + "\r\n", "Host: 127.0.0.1\r\n", ""}) {
        EXPECT_EQ(raw_exchange(port, "GET /n1a2b3c HTTP/1.1\r\n" + host + "\r\n"), reply(403, "Forbidden", R"({"ok":false,"error":"host"})"))
            << host;
    }
    EXPECT_EQ(raw_exchange(port, "GET /n1a2b3c HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\nSec-Fetch-Site: none\r\n\r\n"),
              reply(202, "Accepted", R"({"ok":true})"));
    wait_idle();
    EXPECT_TRUE(store->store_get("workflowRuns").contains("g2"));
    EXPECT_FALSE(store->store_get("workflowRuns").contains("g1"));
}

TEST_F(WebhookServer, TheSecretOpensTheRouteAndStaysOutOfTheRun) {
    EXPECT_EQ(request("POST", "/hooks/order?secret=s3cret&a+b=c%2B", "", R"({"a":1})"), reply(202, "Accepted", R"({"ok":true})"));
    wait_idle();
    EXPECT_EQ(request("POST", "/hooks/order?secret=wrong", "X-WEBHOOK-SECRET: s3cret\r\n", "hello"),
              reply(202, "Accepted", R"({"ok":true})"));
    wait_idle();
    const Json runs = runs_of("g1");
    ASSERT_EQ(runs.size(), 2u);
    const Json by_header = runs[0]["nodes"][0]["input"], by_query = runs[1]["nodes"][0]["input"];
    EXPECT_EQ(runs[0]["source"], "webhook");
    EXPECT_EQ(dump_json(by_query["query"]), R"({"a b":"c+"})");
    EXPECT_EQ(dump_json(by_query["body"]), R"({"a":1})");
    EXPECT_EQ(dump_json(by_header["query"]), "{}");
    EXPECT_EQ(by_header["body"], "hello");
    EXPECT_EQ(by_header["method"], "POST");
    EXPECT_EQ(by_header["path"], "/hooks/order");
    EXPECT_FALSE(by_header["headers"].contains("x-webhook-secret"));
    EXPECT_EQ(by_header["headers"]["host"], "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(dump_json(store->store_get("workflowRuns")).find("s3cret"), std::string::npos);
}

// The run reads the caller's credentials; "workflowRuns", which the pages show and the store file
// keeps in plain text, never holds them.
TEST_F(WebhookServer, RunRecordsRedactTheCallersCredentials) {
    EXPECT_EQ(request("GET", "/creds", "Authorization: Bearer t0k\r\nCookie: sid=42\r\nProxy-Authorization: Basic eA==\r\n"),
              reply(200, "OK", R"({"ok":true,"status":"ok","data":{"auth":"Bearer t0k"}})"));
    const Json runs = runs_of("g6");
    ASSERT_EQ(runs.size(), 1u);
    for (size_t step : {size_t{0}, size_t{1}}) {
        const Json& headers = runs[0]["nodes"][step]["input"]["headers"];
        for (const char* name : {"authorization", "cookie", "proxy-authorization"}) EXPECT_EQ(headers[name], "[redacted]") << name;
        EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(port));
    }
    EXPECT_EQ(runs[0]["nodes"][0]["output"]["headers"]["cookie"], "[redacted]");
    const std::string stored = dump_json(store->store_get("workflowRuns"));
    for (const char* secret : {"sid=42", "eA=="}) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

// A body whose framing is broken, or a head naming two hosts, is refused as Beast refuses any
// malformed head: nothing of such a request can be trusted, so nothing runs.
TEST_F(WebhookServer, BrokenFramingAndTwoHostsGetBadRequestAndNoRun) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string chunked = "POST /n1a2b3c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    for (const std::string& bytes : std::vector<std::string>{
             chunked + "zz\r\nhello\r\n0\r\n\r\n",                                  // not a size
             chunked + "FFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",                // a size past 64 bits
             chunked + "5;" + std::string(20000, 'x') + "\r\nhello\r\n0\r\n\r\n",   // an endless extension
             chunked + "5;=\r\nhello\r\n0\r\n\r\n",                                 // an extension without a name
             "GET /n1a2b3c HTTP/1.1\r\n" + host + host + "\r\n",
         })
        EXPECT_EQ(raw_exchange(port, bytes), reply(400, "Bad Request", R"({"ok":false})")) << bytes.substr(0, 120);
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
    EXPECT_FALSE(agent_is_busy(*brain));
    // A well-formed chunked body still runs.
    EXPECT_EQ(raw_exchange(port, chunked + "5\r\nhello\r\n0\r\n\r\n"), reply(202, "Accepted", R"({"ok":true})"));
    wait_idle();
    EXPECT_EQ(runs_of("g2").at(0)["nodes"][0]["input"]["body"], "hello");
}

// An immediate-mode request is answered before its run starts: a run that exit drops before it
// starts, or cuts short, must still leave the brain free for the next start.
TEST_F(WebhookServer, ARunDroppedOrCutShortByExitFreesTheBusyFlag) {
    const Json graph = store->store_get("workflowGraphs")[1];
    ASSERT_TRUE(try_begin_busy(*brain));
    TaskGroup exiting(runtime.executor(), "test");
    exiting.cancel_all();  // as at exit: what is spawned now is dropped unstarted
    exiting.spawn("webhook run", webhook_run_task(brain, engine, graph, "n1a2b3c", Json::object(), HeldBusyFlag(brain)));
    EXPECT_FALSE(agent_is_busy(*brain));

    // A started run whose task is cancelled is recorded as stopped and frees the flag too.
    ASSERT_TRUE(try_begin_busy(*brain));
    Json slow = graph;
    slow["nodes"][1] = parse(R"({"id":"a","type":"flow.wait","params":{"seconds":60}})");
    TaskGroup group(runtime.executor(), "test");
    group.spawn("webhook run", webhook_run_task(brain, engine, slow, "n1a2b3c", Json::object(), HeldBusyFlag(brain)));
    ASSERT_TRUE(wait_for_event("wf_node_start", "nodeId", "a"));
    group.cancel_all();
    ASSERT_TRUE(group.wait_all(std::chrono::seconds(10)));
    EXPECT_FALSE(agent_is_busy(*brain));
    EXPECT_EQ(runs_of("g2").at(0)["status"], "stopped");
}

TEST_F(WebhookServer, ABusyBrainGetsConflictAndNoRun) {
    ASSERT_TRUE(try_begin_busy(*brain));
    EXPECT_EQ(request("POST", "/n1a2b3c", "", "x"), reply(409, "Conflict", R"({"ok":false,"error":"busy"})"));
    EXPECT_EQ(request("GET", "/last?x=1"), reply(409, "Conflict", R"({"ok":false,"error":"busy"})"));
    end_run(*brain);
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
    EXPECT_TRUE(mirror->of_type("info").empty()) << "the caller is told, not the side panel";
}

TEST_F(WebhookServer, LastNodeAnswersWithItsOwnRun) {
    EXPECT_EQ(request("GET", "/last?x=7"), reply(200, "OK", R"({"ok":true,"status":"ok","data":{"k":"7"}})"));
    EXPECT_EQ(request("GET", "/last?x=8"), reply(200, "OK", R"({"ok":true,"status":"ok","data":{"k":"8"}})"));
    EXPECT_EQ(request("GET", "/broken"),
              reply(500, "Internal Server Error", R"({"ok":false,"status":"error","data":{"error":"no stock"}})"));
    EXPECT_FALSE(agent_is_busy(*brain));
}

TEST_F(WebhookServer, HeadsInPiecesAndHeadsTooLong) {
    const std::string head = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Long: " +
                             std::string(300, 'v') + "\r\n\r\n";
    const int fd = connect_loopback(port);
    for (char c : head) {
        send_all(fd, std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(read_to_end(fd), reply(404, "Not Found", R"({"ok":false})"));
    ::close(fd);
    const std::string start = "GET /nothing HTTP/1.1\r\nX-Long: ";
    EXPECT_EQ(raw_exchange(port, start + std::string(16385 - start.size(), 'v'), false),
              reply(431, "Request Header Fields Too Large", R"({"ok":false})"));
    // 16384 bytes without the end are read further: the head may still end.
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(port, start + std::string(16384 - start.size(), 'v') + host),
              reply(404, "Not Found", R"({"ok":false})"));
}

TEST_F(WebhookServer, MalformedHeadsGetBadRequestAndStartNothing) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& head : {std::string("  \r\n") + host + "\r\n", "\xff\xfe /n1a2b3c HTTP/1.1\r\n" + host + "\r\n",
                                    "GET /n1a2b3c HTTP/1.1\r\n" + host + "no colon here\r\n\r\n",
                                    "GET /n1a2b3c HTTP/1.1\r\n" + host + std::string("X-Nul: a\0b\r\n\r\n", 14),
                                    "GET /n1a2b3c\r\n" + host + "\r\n", "GET /n1 a2b3c HTTP/1.1\r\n" + host + "\r\n",
                                    "GET /n1a2b3c HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n"})
        EXPECT_EQ(raw_exchange(port, head), reply(400, "Bad Request", R"({"ok":false})")) << head;
    // A peer that goes before its head is whole gets nothing.
    EXPECT_EQ(raw_exchange(port, "GET /n1a2b3c HTTP/1.1\r\nHost: 1"), "");
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
}

TEST_F(WebhookServer, ASilentClientIsClosedAtTheDeadline) {
    const int fd = connect_loopback(port);
    send_all(fd, "GET /n1a2b3c HTTP/1.1\r\n");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(read_to_end(fd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    ::close(fd);
    // A body that never comes is no request either.
    EXPECT_EQ(raw_exchange(port, "POST /n1a2b3c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 10\r\n\r\nabc",
                       false),
              "");
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
}

TEST_F(WebhookServer, OneConnectionMoreThanTheLimitClosesTheOldestReader) {
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(connect_loopback(port));
    std::this_thread::sleep_for(200ms);
    const int extra = connect_loopback(port);
    // One of the silent ones is closed at once, long before the deadline; the others stay.
    std::vector<pollfd> fds;
    for (int fd : silent) fds.push_back(pollfd{fd, POLLIN, 0});
    ASSERT_EQ(::poll(fds.data(), fds.size(), 1000), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 1);
    send_all(extra, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(read_to_end(extra), reply(404, "Not Found", R"({"ok":false})"));
    for (int fd : silent) ::close(fd);
    ::close(extra);
}

TEST_F(WebhookServer, ARouteChangeRebindsTheSamePortAndATakenPortIsReported) {
    Json graphs = store->store_get("workflowGraphs");
    graphs[1]["nodes"][0]["params"] = Json{{"path", "moved"}};
    store_graphs(graphs);
    register_hooks();
    EXPECT_EQ(request("GET", "/n1a2b3c"), reply(404, "Not Found", R"({"ok":false})"));
    EXPECT_EQ(request("GET", "/moved"), reply(202, "Accepted", R"({"ok":true})"));
    wait_idle();

    // Another program holds the next port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(holder, 1);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int taken = ntohs(addr.sin_port);
    write_local({{"settings", Json{{"workflowHookPort", taken}}}});
    mirror->clear();
    register_hooks();
    EXPECT_EQ(dump_json(store->store_get("workflowHooks")),
              R"({"listening":false,"port":)" + std::to_string(taken) + R"(,"error":"Address already in use"})");
    EXPECT_EQ(dump_json(Json(mirror->of_type("info"))),
              R"([{"type":"info","level":"notice","text":"Workflow webhooks could not open port )" + std::to_string(taken) +
                  R"(: Address already in use"}])");
    EXPECT_EQ(raw_exchange(port, "GET /moved HTTP/1.1\r\n\r\n"), "<no connection>");
    ::close(holder);

    // No routes left: the port closes and the store says so.
    store_graphs(Json::array());
    register_hooks();
    EXPECT_EQ(dump_json(store->store_get("workflowHooks")), R"({"listening":false})");
}

TEST_F(WebhookServer, RandomAndMutatedHeadsNeverStartARun) {
    // Only a route that asks for a secret and a method: no mutation of a request without the
    // secret may start a run, whatever Beast makes of it.
    store_graphs(parse(R"([{"id":"g1","nodes":[{"id":"w","type":"trigger.webhook","params":{"path":"h","method":"POST","secret":"k3y-9f2"}},{"id":"a","type":"flow.noop"}],"edges":[{"from":"w","to":"a"}]}])"));
    register_hooks();
    const std::string valid = "POST /h?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nX-Webhook-Secret: nope\r\n\r\n{\"a\":1}";
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2500; ++i) {
        std::string head;
        if (i % 5 == 0) {
            head.resize(static_cast<size_t>(rng() % 400));
            for (char& c : head) c = static_cast<char>(byte(rng));
        } else {
            head = valid;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits && !head.empty(); ++e) {
                const size_t at = rng() % head.size();
                switch (rng() % 4) {
                    case 0: head[at] = static_cast<char>(byte(rng)); break;
                    case 1: head.erase(at, 1 + rng() % 8); break;
                    case 2: head.insert(at, 1, static_cast<char>("\r\n:% \0\x80"[rng() % 7])); break;
                    default: head.insert(at, head.substr(at, rng() % 40)); break;
                }
            }
        }
        const std::string got = raw_exchange(port, head);
        ASSERT_TRUE(got.empty() || got.starts_with("HTTP/1.1 ")) << i;
        ASSERT_EQ(got.find("202 Accepted"), std::string::npos) << i;
    }
    EXPECT_TRUE(store->store_get("workflowRuns").is_null());
    EXPECT_EQ(request("GET", "/nothing"), reply(404, "Not Found", R"({"ok":false})"));
}

}  // namespace
}  // namespace velmora
