#include "tools/mcp/json_rpc.hpp"

#include <initializer_list>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

TEST(McpJsonRpc, MessagesAreWrittenCompactInTheirKeyOrder) {
    EXPECT_EQ(dump_json(mcp_request_message(3, "tools/call", parse(R"({"name": "echo", "arguments": {}})"))),
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
    EXPECT_EQ(dump_json(mcp_notification_message("notifications/initialized", Json::object())),
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(McpJsonRpc, RepliesMapToResultsAndErrors) {
    struct Case {
        const char* reply;
        const char* result;  // the result as JSON, or nullptr when the reply fails
        const char* error;
    };
    for (auto [reply, result, error] : std::initializer_list<Case>{
             {R"({"id": 1, "result": {"tools": []}})", R"({"tools":[]})", nullptr},
             {R"({"id": 1, "result": 7})", "7", nullptr},
             {R"({"id": 1})", "null", nullptr},
             {R"({"id": 1, "error": {"code": -32000, "message": "tool exploded"}})", nullptr, "tool exploded"},
             {R"({"id": 1, "error": "broken"})", nullptr, R"(rpc error "broken")"},
             {R"({"id": 1, "error": {"code": 5}})", nullptr, R"(rpc error {"code":5})"},
             {R"({"id": 1, "error": {"message": 5}})", nullptr, R"(rpc error {"message":5})"},
             {R"({"id": 1, "error": null, "result": 1})", nullptr, "rpc error null"},
             {R"([1, 2])", "null", nullptr},
             {R"("text")", "null", nullptr},
         }) {
        const auto got = read_mcp_reply(parse(reply));
        if (result) {
            ASSERT_TRUE(got.has_value()) << reply;
            EXPECT_EQ(dump_json(*got), result) << reply;
        } else {
            ASSERT_FALSE(got.has_value()) << reply;
            EXPECT_EQ(got.error(), error) << reply;
        }
    }
}

TEST(McpJsonRpc, OnlyAnswersCarryAReplyId) {
    struct Case {
        const char* message;
        std::optional<int64_t> id;
    };
    for (auto [message, id] : std::initializer_list<Case>{
             {R"({"id": 4, "result": 1})", 4},
             {R"({"id": -2, "error": {}})", -2},
             {R"({"id": 9223372036854775807, "result": 1})", INT64_MAX},
             {R"({"id": 9223372036854775808, "result": 1})", std::nullopt},
             {R"({"id": 4.0, "result": 1})", std::nullopt},
             {R"({"id": "4", "result": 1})", std::nullopt},
             {R"({"result": 1})", std::nullopt},
             // The server's own request under an id that happens to be one of ours.
             {R"({"id": 4, "method": "ping"})", std::nullopt},
             {R"([4])", std::nullopt},
         })
        EXPECT_EQ(mcp_reply_id(parse(message)), id) << message;
}

TEST(McpJsonRpc, AnEventStreamAnswersWithTheMessageOfTheRequest) {
    struct Case {
        const char* what;
        const char* body;
        const char* chosen;  // nullptr: no answer in the stream
    };
    for (auto [what, body, chosen] : std::initializer_list<Case>{
             {"notification then response",
              "event: message\ndata: {\"method\":\"notifications/progress\"}\n\ndata: {\"id\":5,\"result\":1}\n\n",
              R"({"id":5,"result":1})"},
             {"the request's id before an earlier result", "data: {\"id\":9,\"result\":\"other\"}\ndata: {\"id\":5,\"result\":2}\n",
              R"({"id":5,"result":2})"},
             {"the request's id carrying an error", "data: {\"id\":5,\"error\":{\"message\":\"no\"}}\n",
              R"({"id":5,"error":{"message":"no"}})"},
             {"no id of ours: the first result", "data: {\"id\":8,\"result\":3}\ndata: {\"result\":4}\n", R"({"id":8,"result":3})"},
             {"without a space after the colon", "data:{\"id\":5,\"result\":1}\n", R"({"id":5,"result":1})"},
             {"CR LF line ends", "data: {\"id\":5,\"result\":1}\r\n\r\n", R"({"id":5,"result":1})"},
             {"a request of the server's under our id is no answer",
              "data: {\"id\":5,\"method\":\"ping\"}\ndata: {\"id\":5,\"result\":6}\n", R"({"id":5,"result":6})"},
             {"unparsable data lines are skipped", "data: {oops\ndata: [1,2]\ndata: {\"id\":5,\"result\":7}\n",
              R"({"id":5,"result":7})"},
             {"notifications only", "data: {\"method\":\"notifications/progress\"}\n\n", nullptr},
             {"an error without our id", "data: {\"id\":null,\"error\":{\"message\":\"parse error\"}}\n", nullptr},
             {"a bare data line", "data:\n\n", nullptr},
             {"an empty stream", "", nullptr},
             {"values that are not objects", "data: 5\ndata: \"x\"\n", nullptr},
         }) {
        const auto got = event_stream_reply(body, 5);
        if (chosen) {
            ASSERT_TRUE(got.has_value()) << what;
            EXPECT_EQ(dump_json(*got), chosen) << what;
        } else {
            EXPECT_FALSE(got.has_value()) << what << ": " << (got ? dump_json(*got) : "");
        }
    }
}

TEST(McpJsonRpc, StringListKeepsOnlyTexts) {
    EXPECT_EQ(json_string_list(parse(R"(["-y", 3, null, "pkg", {"a": 1}, ["x"], ""])")),
              (std::vector<std::string>{"-y", "pkg", ""}));
    EXPECT_TRUE(json_string_list(parse(R"({"a": "b"})")).empty());
    EXPECT_TRUE(json_string_list(Json()).empty());
}

}  // namespace
}  // namespace velmora
