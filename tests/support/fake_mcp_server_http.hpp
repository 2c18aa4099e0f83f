#pragma once
// An MCP server over HTTP inside the test binary (on FakeProvider, so on 127.0.0.1 and Beast):
// it answers each POST by the JSON-RPC method and id it carries, as plain JSON or as an event
// stream that sends a notification before the answer. A test can have it hand out a session
// id, answer a method with an HTTP status, with notifications only, or not at all.
//
//   FakeMcpHttpServer server;
//   server.set_event_stream(true);
//   server.set_session_id("s-1");
//   ... connect with {"transport": "http", "url": server.url()} ...
//   EXPECT_EQ(server.requests()[2].header("Mcp-Session-Id"), "s-1");
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_provider.hpp"

namespace velmora::testing {

class FakeMcpHttpServer {
public:
    FakeMcpHttpServer();

    std::string url() const { return http_.url("/mcp"); }
    FakeProvider& http() { return http_; }
    std::vector<CapturedRequest> requests() const { return http_.requests(); }
    // The JSON-RPC methods of the requests so far, in order ("notifications/initialized" too).
    std::vector<std::string> methods() const;

    // Replies as "text/event-stream": a notification first, then the answer.
    void set_event_stream(bool on);
    // Sent as "Mcp-Session-Id" with the answer to "initialize".
    void set_session_id(std::string id);
    // The method is answered with this status and a short text body.
    void answer_with_status(std::string method, int status);
    // The method is answered with an event stream that holds only a notification.
    void answer_with_notifications_only(std::string method);
    // The method is never answered.
    void never_answer(std::string method);

private:
    enum class Misreply { status, notifications_only, hang };
    struct Misbehaviour {
        Misreply kind;
        int status = 0;
    };

    FakeReply answer(const CapturedRequest& request);

    mutable std::mutex mutex_;
    bool event_stream_ = false;
    std::string session_id_;
    std::map<std::string, Misbehaviour> misbehaviour_;
    FakeProvider http_;
};

}  // namespace velmora::testing
