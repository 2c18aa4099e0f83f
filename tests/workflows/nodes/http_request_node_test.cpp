// The http.request node against servers on 127.0.0.1 that keep each request as it came off the
// wire: what goes out, what the output holds, pagination, time limits, the user's stop, and the
// address check (through its seam, so the servers stay reachable while the check is on).
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/proxy_environment.hpp"
#include "support/raw_http_server.hpp"
#include "workflows/nodes/http_request_node.hpp"

namespace velmora {
namespace {

using testing::RawHttpServer;
using testing::RawRequest;
using testing::raw_reply;

Json parse(const std::string& text) { return parse_json(text).value(); }

// The check as the program makes it, except that 127.0.0.1 is allowed, and the name "api.test"
// resolves to it.
AddressPolicy loopback_allowed() {
    AddressPolicy p;
    p.refused = [](const asio::ip::address& a) { return a != asio::ip::make_address("127.0.0.1") && is_private_addr(a); };
    p.resolve = [](Brain&, std::string host, uint16_t) -> Task<std::vector<asio::ip::address>> {
        if (host == "api.test") co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        if (host == "inside.test") co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2")};
        co_return std::vector<asio::ip::address>{};
    };
    return p;
}

class HttpRequestNode : public testing::BrainFixture {
protected:
    ~HttpRequestNode() override { testing::settle_brain(net_brain); }

    // The node's output as compact JSON, or "error: " and its sentence.
    std::string run(const Json& params, AddressPolicy policy = {}) {
        auto r = run_task(http_request_node(net_brain, params, std::move(policy)));
        return r ? dump_json(*r) : "error: " + r.error();
    }
    std::string run(const std::string& params, AddressPolicy policy = {}) { return run(parse(params), std::move(policy)); }

    std::shared_ptr<Brain> net_brain = std::make_shared<Brain>(state, runtime, BrainServices{}, HttpClient::create().value());
};

TEST_F(HttpRequestNode, SendsExactlyWhatTheNodeSays) {
    RawHttpServer server([](const RawRequest&) { return raw_reply(200, "{}", {"Content-Type: application/json"}); });
    const Json params{{"method", "post"},
                      {"url", server.url("/hook?x=1")},
                      {"query", {{"y", "a b"}, {"n", 2}}},
                      {"headers", {{"Authorization", "Token one"}, {"X-Five", 5}, {"X-Obj", {{"a", 1}}}, {"X-Null", nullptr}}},
                      {"auth", {{"type", "bearer"}, {"token", " two "}}},
                      {"body", {{"a", 1}}},
                      {"allowPrivate", true}};
    EXPECT_EQ(run(params), R"({"status":200,"ok":true,"statusText":"OK","headers":{"content-type":"application/json","content-length":"2","connection":"close"},"body":{}})");
    const RawRequest r = server.requests().at(0);
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.target(), "/hook?x=1&y=a+b&n=2");
    EXPECT_EQ(r.header_values("authorization"), (std::vector<std::string>{"Token one", "Bearer two"}));
    EXPECT_EQ(r.header_values("x-five"), std::vector<std::string>{"5"});
    EXPECT_EQ(r.header_values("x-obj"), std::vector<std::string>{R"({"a":1})"});
    EXPECT_EQ(r.header_values("x-null"), std::vector<std::string>{""});
    EXPECT_TRUE(r.header_values("content-type").empty()) << r.head;
    EXPECT_TRUE(r.header_values("expect").empty()) << r.head;
    EXPECT_EQ(r.body, R"({"a":1})");
}

TEST_F(HttpRequestNode, BodiesFollowTheMethodAndTheBodyType) {
    RawHttpServer server([](const RawRequest&) { return raw_reply(200, "ok"); });
    struct Case {
        const char* method;
        Json body;
        const char* type;
        const char* sent;
    };
    for (const Case& c : std::initializer_list<Case>{{"GET", Json{{"a", 1}}, "", ""},
                                                     {"PUT", Json{{"q", "a b"}, {"n", 2}}, "form", "q=a+b&n=2"},
                                                     {"POST", Json("[1]"), "form", ""},
                                                     {"POST", Json(R"({"k":"é&"})"), "form", "k=%C3%A9%26"},
                                                     {"PATCH", Json("plain text"), "", "plain text"}}) {
        const size_t before = server.requests().size();
        Json params{{"method", c.method}, {"url", server.url()}, {"body", c.body}, {"bodyType", c.type}, {"allowPrivate", 1}};
        if (std::string(c.type) == "form") params["headers"] = R"({"Content-Type":"application/x-www-form-urlencoded"})";
        EXPECT_EQ(run(params).substr(0, 23), R"({"status":200,"ok":true)") << c.method;
        const RawRequest r = server.requests().at(before);
        EXPECT_EQ(r.method(), c.method);
        EXPECT_EQ(r.body, c.sent) << c.method;
        const auto types = r.header_values("content-type");
        if (std::string(c.type) == "form") EXPECT_EQ(types, std::vector<std::string>{"application/x-www-form-urlencoded"});
        else EXPECT_TRUE(types.empty()) << r.head;
    }
}

TEST_F(HttpRequestNode, ParametersThatCannotBeSentGiveTheirSentence) {
    struct Case {
        const char* params;
        const char* want;
    };
    for (auto [params, want] : std::initializer_list<Case>{
             {R"({"url":"ftp://example.com/"})", "error: HTTP node needs an http(s) URL."},
             {R"({"url":""})", "error: HTTP node needs an http(s) URL."},
             {R"({"url":"http://example.com/","method":"BAD METHOD"})", "error: 'BAD METHOD' is not a valid HTTP method."},
             {R"({"url":"http://example.com/","headers":"{nope"})", "error: Headers is not valid JSON: "},
             {R"({"url":"http://example.com/","auth":{"type":"bearer","token":"  "}})", "error: Bearer auth has no token."},
             {R"({"url":"http://example.com/","auth":{"type":"header","name":" "}})", "error: Header auth has no header name."},
             {R"({"url":"http://example.com/","auth":{"type":"Basic"}})", "error: Unknown auth type \"Basic\"."},
             {R"({"url":"HTTPS://exa mple.com/"})", "error: Bad URL: "},
             {R"({"url":"http://example.com/","method":"POST","bodyType":"form","body":5})", "error: Form body must be an object."},
             {R"({"url":"http://example.com/","method":"POST","bodyType":"form","body":"{x"})", "error: Form body is not valid JSON: "},
         }) {
        const std::string got = run(std::string(params));
        if (std::string_view(want).ends_with(": ")) EXPECT_TRUE(got.starts_with(want)) << params << " -> " << got;
        else EXPECT_EQ(got, want) << params;
    }
}

TEST_F(HttpRequestNode, AnErrorStatusIsAnOutputAndLongTextIsCut) {
    const std::string long_text(300000, 'x');
    const std::string long_json = "\"" + std::string(300000, 'j') + "\"";
    RawHttpServer server([&](const RawRequest& r) {
        if (r.target() == "/missing") return raw_reply(404, "no such thing", {"X-Twice: a", "x-twice: b"});
        if (r.target() == "/text") return raw_reply(200, long_text);
        return raw_reply(200, long_json, {"Content-Type: application/problem+json"});
    });
    EXPECT_EQ(run(Json{{"url", server.url("/missing")}, {"allowPrivate", true}}),
              R"({"status":404,"ok":false,"statusText":"Not Found","headers":{"x-twice":"a, b","content-length":"13","connection":"close"},"body":"no such thing"})");
    const auto text = run_task(http_request_node(net_brain, Json{{"url", server.url("/text")}, {"allowPrivate", true}}));
    EXPECT_EQ(text.value()["body"].get<std::string>().size(), kHttpNodeTextChars);
    const auto json = run_task(http_request_node(net_brain, Json{{"url", server.url("/json")}, {"allowPrivate", true}}));
    EXPECT_EQ(json.value()["body"].get<std::string>().size(), 300000u);
}

TEST_F(HttpRequestNode, PagesCursorsAndLinksAreFollowedAndCollected) {
    RawHttpServer server([&](const RawRequest& r) {
        const std::string t = r.target();
        if (t == "/items") return raw_reply(200, "[1,2]", {"Content-Type: application/json"});
        if (t == "/items?page=2") return raw_reply(200, "[3]", {"Content-Type: application/json"});
        if (t == "/items?page=3") return raw_reply(200, "[4]", {"Content-Type: application/json"});
        if (t == "/short?page=5") return raw_reply(200, "[5]", {"Content-Type: application/json"});
        if (t == "/short?page=6") return raw_reply(200, "[]", {"Content-Type: application/json"});
        if (t == "/c?cursor=x") return raw_reply(200, R"({"meta":{"next":"b c"},"v":1})", {"Content-Type: application/json"});
        if (t == "/c?cursor=b+c") return raw_reply(200, R"({"meta":{"next":""},"v":2})", {"Content-Type: application/json"});
        if (t == "/l") return raw_reply(200, "[\"a\"]", {"Content-Type: application/json", R"(Link: </l?page=2>; REL = "Next", </l?page=9>; rel="last")"});
        if (t == "/l?page=2") return raw_reply(200, "[\"b\"]", {"Content-Type: application/json"});
        return raw_reply(500, "unexpected " + t);
    });
    const auto body_of = [&](const std::string& path, const Json& pagination) {
        const auto r = run_task(http_request_node(
            net_brain, Json{{"url", server.url(path)}, {"allowPrivate", true}, {"pagination", pagination}}));
        return r ? dump_json(r->at("body")) : r.error();
    };
    EXPECT_EQ(body_of("/items", Json{{"mode", "page"}, {"maxPages", 3}}), R"({"pages":3,"items":[1,2,3,4]})");
    EXPECT_EQ(body_of("/short", Json{{"mode", "page"}, {"startPage", 5}}), R"({"pages":2,"items":[5]})");
    EXPECT_EQ(body_of("/c?cursor=x", Json{{"mode", "cursor"}, {"cursorPath", "meta.next"}}),
              R"({"pages":2,"items":[{"meta":{"next":"b c"},"v":1},{"meta":{"next":""},"v":2}]})");
    EXPECT_EQ(body_of("/l", Json{{"mode", "link"}}), R"({"pages":2,"items":["a","b"]})");
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target());
    EXPECT_EQ(targets, (std::vector<std::string>{"/items", "/items?page=2", "/items?page=3", "/short?page=5",
                                                 "/short?page=6", "/c?cursor=x", "/c?cursor=b+c", "/l", "/l?page=2"}));
}

TEST_F(HttpRequestNode, ATransferPastItsLimitGivesTheTimeOutSentence) {
    RawHttpServer server([](const RawRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        return raw_reply(200, "late");
    });
    EXPECT_EQ(run(Json{{"url", server.url()}, {"allowPrivate", true}, {"timeoutMs", 500}}),
              "error: Request timed out after 1000ms.");
}

TEST_F(HttpRequestNode, AStopBetweenPagesEndsTheNode) {
    ASSERT_TRUE(try_begin_busy(*net_brain));
    RawHttpServer server([&](const RawRequest&) {
        request_stop(*net_brain);
        return raw_reply(200, "[1]", {"Content-Type: application/json"});
    });
    EXPECT_EQ(run(Json{{"url", server.url()}, {"allowPrivate", true}, {"pagination", {{"mode", "page"}}}}),
              "error: Stopped by the user.");
    EXPECT_EQ(server.requests().size(), 1u);
    end_run(*net_brain);
}

TEST_F(HttpRequestNode, RedirectsAreFollowedHereAndEachTargetIsChecked) {
    RawHttpServer server([&](const RawRequest& r) {
        const std::string t = r.target();
        if (t == "/see-other") return raw_reply(303, "", {"Location: /final"});
        if (t == "/inside") return raw_reply(302, "", {"Location: http://10.1.2.3/secret"});
        if (t == "/by-name") return raw_reply(307, "", {"Location: http://inside.test:80/"});
        if (t == "/loop") return raw_reply(302, "", {"Location: /loop"});
        return raw_reply(200, r.method() + " " + r.body);
    });
    const std::string base = "http://api.test:" + std::to_string(server.port());
    EXPECT_EQ(run(Json{{"method", "POST"}, {"url", base + "/see-other"}, {"body", "x"}}, loopback_allowed()),
              R"({"status":200,"ok":true,"statusText":"OK","headers":{"content-length":"4","connection":"close"},"body":"GET "})");
    const std::string refused = "\" on this step if that is deliberate.";
    EXPECT_EQ(run(Json{{"url", base + "/inside"}}, loopback_allowed()),
              "error: This URL points at 10.1.2.3 (a private or loopback address). Tick \"Allow private addresses" + refused);
    EXPECT_EQ(run(Json{{"url", base + "/by-name"}}, loopback_allowed()),
              "error: This URL points at inside.test (a private or loopback address). Tick \"Allow private addresses" + refused);
    EXPECT_EQ(run(Json{{"url", base + "/loop"}}, loopback_allowed()), "error: The server redirected more than 10 times.");
    EXPECT_EQ(server.requests().size(), 2u + 1u + 1u + 11u);
}

TEST_F(HttpRequestNode, TheProxyOfTheEnvironmentIsNeverUsed) {
    RawHttpServer proxy([](const RawRequest&) { return raw_reply(502, "proxied"); });
    RawHttpServer server([](const RawRequest&) { return raw_reply(200, "direct"); });
    testing::ProxyEnvironment env(proxy.url(""));
    const std::string got = run(Json{{"url", "http://api.test:" + std::to_string(server.port()) + "/"}}, loopback_allowed());
    EXPECT_NE(got.find(R"("body":"direct")"), std::string::npos) << got;
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpRequestNode, TargetsOnThisComputerOrItsNetworkAreRefused) {
    struct Case {
        const char* url;
        const char* host;
        const char* reason;
    };
    for (auto [url, host, reason] : std::initializer_list<Case>{
             {"http://localhost:8080/", "localhost", "this machine or its local network"},
             {"http://printer.local/", "printer.local", "this machine or its local network"},
             {"http://a.b.localhost/", "a.b.localhost", "this machine or its local network"},
             {"http://Metadata.Google.Internal/computeMetadata/v1/", "metadata.google.internal", "this machine or its local network"},
             {"http://10.1.2.3/", "10.1.2.3", "a private or loopback address"},
             {"http://[::1]:9/", "[::1]", "a private or loopback address"},
             {"http://[::ffff:192.168.1.1]/", "[::ffff:192.168.1.1]", "a private or loopback address"},
             {"http://[64:ff9b::7f00:1]/", "[64:ff9b::7f00:1]", "a private or loopback address"},
             {"http://224.0.0.251/", "224.0.0.251", "a private or loopback address"},
             {"http://inside.test/", "inside.test", "a private or loopback address"},
             {"http://unknown.test/", "unknown.test", "nothing resolvable"},
         }) {
        EXPECT_EQ(run(Json{{"url", url}}, loopback_allowed()),
                  std::string("error: This URL points at ") + host + " (" + reason +
                      "). Tick \"Allow private addresses\" on this step if that is deliberate.")
            << url;
    }
    // The program's own check: the other ways of writing a loopback address are refused as well.
    for (const char* url : {"http://2130706433/", "http://127.1:9/", "http://0x7f000001/"})
        EXPECT_EQ(run(Json{{"url", url}}).substr(0, 26), "error: This URL points at ") << url;
}

TEST(PrivateAddresses, TheTableOfRefusedAddresses) {
    struct Case {
        const char* address;
        bool refused;
    };
    for (auto [address, refused] : std::initializer_list<Case>{
             {"0.1.2.3", true},         {"10.0.0.1", true},       {"100.64.0.1", true},      {"100.63.255.255", false},
             {"100.128.0.1", false},    {"127.0.0.1", true},      {"169.254.1.1", true},     {"172.15.255.255", false},
             {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},     {"192.0.0.8", true},
             {"192.0.2.1", true},       {"192.168.1.1", true},    {"198.18.0.1", false},     {"198.51.100.7", true},
             {"203.0.113.9", true},     {"224.0.0.1", true},      {"239.255.255.250", true}, {"240.0.0.1", true},
             {"255.255.255.255", true}, {"8.8.8.8", false},       {"::", true},              {"::1", true},
             {"fc00::1", true},         {"fdff::1", true},        {"fe80::1", true},         {"febf::1", true},
             {"fec0::1", false},        {"ff02::1", true},        {"::ffff:192.168.1.1", true},
             {"::ffff:8.8.8.8", false}, {"::10.0.0.1", true},     {"64:ff9b::a00:1", true},  {"64:ff9b::808:808", false},
             {"2001:4860::8888", false},
         })
        EXPECT_EQ(is_private_addr(asio::ip::make_address(address)), refused) << address;
}

TEST(HttpNodeHelpers, QueryPairsLinksAndPageItems) {
    EXPECT_EQ(strip_query_param("http://h/p?page=1&a=2&page=3&pag=4", "page"), "http://h/p?a=2&pag=4");
    EXPECT_EQ(strip_query_param("http://h/p?page=1", "page"), "http://h/p");
    EXPECT_EQ(strip_query_param("http://h/p?my+key=1&b", "my key"), "http://h/p?b");
    struct Case {
        const char* header;
        std::optional<std::string> want;
    };
    for (const auto& [header, want] : std::initializer_list<Case>{
             {R"(</items?page=2>; rel="next", </items?page=9>; rel="last")", "/items?page=2"},
             {R"(<a>; rel="last", < b >; title="x"; REL = 'Next')", "b"},
             {"<c>; rel=next", "c"},
             {R"(<d>; rel="prev")", std::nullopt},
             {"", std::nullopt}})
        EXPECT_EQ(next_link(header), want) << header;
    EXPECT_EQ(dump_json(page_items({parse("[1,2]"), parse(R"({"a":1})"), Json("t"), Json(), parse("[]")})),
              R"([1,2,{"a":1},"t",null])");
}

}  // namespace
}  // namespace velmora
