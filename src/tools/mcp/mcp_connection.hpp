#pragma once
// One live connection to an MCP server: JSON-RPC 2.0 over a child process's standard streams
// (transport "stdio") or over HTTP POSTs to a URL (transport "http"). The connection is a
// handle shared by the registry, the requests in flight and the stdio reader task, so a request
// that outlives the connection's place in the registry still finds its parts.
//
// Replies are matched to requests by id alone; any number of requests may be in flight on one
// connection, and whoever takes a request's slot out of the pending map delivers its answer.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/supervised_child.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace velmora {

// The waits of the MCP client; tests shorten them, the defaults are the real ones.
struct McpTimings {
    std::chrono::milliseconds initialize{20000};
    std::chrono::milliseconds initialized_notice{20000};  // the notification after "initialize"
    std::chrono::milliseconds list_tools{30000};
    std::chrono::milliseconds token_request{30000};  // a sign-in refresh, from sending to the reply's end
    std::chrono::milliseconds refresh_poll{25};      // a sync waiting for another's refresh of a record
};

// One tool a server offers, from an item of its "tools/list" result.
struct McpTool {
    std::string name;
    std::string description;  // empty when the item has none
    Json input_schema;        // {"type": "object", "properties": {}} when the item has none
};

// The item's tool, or none when its "name" is not a non-empty text.
std::optional<McpTool> mcp_tool_from_item(const Json& item);

// What a connection needs of the registry it belongs to: a home for its tasks, and a way to have
// status and tools published again after it changed them.
class McpConnectionHost {
public:
    virtual ~McpConnectionHost() = default;
    virtual void spawn_task(std::string name, Task<void> task) = 0;
    virtual void status_changed() = 0;
};

struct McpConnectionState {
    std::string status = "connecting";  // "connecting", "ready", "error" or "closed"
    std::string error;                  // empty when there is none
    std::vector<McpTool> tools;
};

using McpReply = Result<Json>;

struct McpReplyState;

// The sending end of one request's answer: sent once; dropped unsent, it tells the request that
// none will come. The request resumes on its own strand as a continuation of the sender's work:
// when the sender runs on a runtime thread, right after its step on that thread, so a reply
// wakes no other thread.
class McpReplySender {
public:
    explicit McpReplySender(std::shared_ptr<McpReplyState> state) : state_(std::move(state)) {}
    McpReplySender(McpReplySender&&) noexcept = default;
    McpReplySender& operator=(McpReplySender&& other) noexcept;
    ~McpReplySender();
    // False when an answer was sent already.
    bool send(McpReply reply);

private:
    std::shared_ptr<McpReplyState> state_;
};

// A stdio request waiting for its reply: the sending end of its answer, and when its time limit
// answers instead (none while its line is still being written).
struct McpPendingCall {
    McpReplySender reply;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::string method;  // for the sentence of its time limit
};

// The time limits of a connection's waiting requests: one timer for all of them, armed for the
// earliest, so a request neither arms nor cancels a timer of its own.
struct McpDeadlineTimer {
    explicit McpDeadlineTimer(asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::mutex mutex;
    asio::steady_timer timer;  // used under the lock only
    std::optional<std::chrono::steady_clock::time_point> armed;  // the deadline it waits for
};

// The longest reply line a stdio server may send.
inline constexpr size_t kMcpLineLimit = size_t{16} << 20;
inline constexpr std::string_view kMcpReplyTooLargeText = "The MCP server sent a reply larger than 16 MB.";

class McpConnection {
public:
    // `config` is the resolved entry; "transport" "http" selects HTTP, anything else stdio.
    // A stdio server's process is registered in `children`.
    McpConnection(std::string id, std::string fingerprint, Json config, asio::any_io_executor executor,
                  std::shared_ptr<HttpClient> http, std::weak_ptr<McpConnectionHost> host, ChildRegistry& children);
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;

    const std::string id;
    const std::string fingerprint;
    const std::string transport;
    const Json config;
    const asio::any_io_executor executor;
    const std::shared_ptr<HttpClient> http;
    const std::weak_ptr<McpConnectionHost> host;
    ChildRegistry& children;

    bool is_http() const { return transport == "http"; }
    // The config's "name" when it is a text, else the id.
    std::string display_name() const;

    Locked<McpConnectionState> state;
    std::atomic<uint64_t> next_id{1};
    Locked<std::map<int64_t, McpPendingCall>> pending;
    McpDeadlineTimer deadlines;
    // The last session id the HTTP server handed out.
    Locked<std::optional<std::string>> session_id;
    // Set once the connection is finished with: retired, failed to start, or its server gone.
    std::atomic<bool> closing{false};
    // The server process's number once it runs (-1 before, and for HTTP servers).
    std::atomic<pid_t> pid{-1};

    // The child's standard input, held for the whole write of one line; absent for HTTP, before
    // the start and after a close.
    AsyncMutex input_lock;
    std::optional<asio::posix::stream_descriptor> input;
    AsyncMutex child_lock;
    std::optional<SupervisedChild> child;
};

// Sends one request and waits for its reply's result, or fails with the reply's error or the
// transport's. Over stdio both the write and the wait for the reply are bounded by `timeout`
// ("MCP {method} timed out"); a line the server did not take within it (a server that stopped
// reading) also ends the connection. Over HTTP the whole exchange is ("MCP request timed out").
Task<Result<Json>> mcp_request(std::shared_ptr<McpConnection> connection, std::string method, Json params,
                               std::chrono::milliseconds timeout);

// The request headers of an HTTP server, in order: the JSON content type and accepted types,
// the configured text headers that HTTP allows (one of the first two names replaces its
// value), then the session id when one is held and may be sent.
HttpHeaders mcp_http_headers(const Json& configured, const std::optional<std::string>& session_id);

// POSTs one message to the server's URL and keeps the session id it answers with. No time
// limit of its own: the callers bound it.
Task<Result<HttpResponse>> mcp_http_post(McpConnection& connection, const Json& message);

// The handshake task of a new connection: the server process for stdio, "initialize", the
// "notifications/initialized" notification, "tools/list". It ends with the connection "ready"
// or in "error" with the reason (and its process stopped).
Task<void> mcp_connect(std::shared_ptr<McpConnection> connection, McpTimings timings = {});

// Kills the server's whole process group and reaps the server, then closes its input. Leaves
// an HTTP connection as it is.
Task<void> close_mcp_connection(std::shared_ptr<McpConnection> connection);

// Sets the status (and the error, when one is given; without one the previous error stays),
// then has status and tools published again.
void set_mcp_status(McpConnection& connection, std::string status, std::optional<std::string> error = std::nullopt);

// Takes every waiting request out and answers it with `error`.
void fail_pending_requests(McpConnection& connection, const std::string& error);

}  // namespace velmora
