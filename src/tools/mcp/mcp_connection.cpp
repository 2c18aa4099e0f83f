#include "tools/mcp/mcp_connection.hpp"

#include <charconv>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "tools/mcp/json_rpc.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerExited = "server process exited";
constexpr std::string_view kStoppedReading = "server stopped reading requests";
// A server is killed at once, never asked first: its requests have been answered already, and
// nothing it could do on the way out is waited for.
constexpr std::chrono::milliseconds kServerStopGrace{0};

Json initialize_params() {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    Json client = Json::object();
    client["name"] = "ai-velmora-os";
    client["version"] = "0.1.0";
    Json params = Json::object();
    params["protocolVersion"] = kProtocolVersion;
    params["capabilities"] = std::move(capabilities);
    params["clientInfo"] = std::move(client);
    return params;
}

bool is_token_char(unsigned char c) {
    return is_ascii_alnum(static_cast<char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                         std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_token_char(c)) return false;
    return true;
}

// Visible characters, blanks and tabs, and bytes beyond ASCII; no other control character.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    return true;
}

bool printable_ascii_or_tab(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// A header of the same name (without regard to case) takes the earlier one's place.
void put_header(HttpHeaders& headers, std::string name, std::string value) {
    for (auto& h : headers)
        if (ascii_lower(h.name) == ascii_lower(name)) {
            h.value = std::move(value);
            return;
        }
    headers.push_back({std::move(name), std::move(value)});
}

void spawn_on_host(const McpConnection& connection, std::string name, Task<void> task) {
    if (auto host = connection.host.lock()) host->spawn_task(std::move(name), std::move(task));
}

using PendingCalls = std::map<int64_t, McpPendingCall>;

std::optional<McpReplySender> take_pending(McpConnection& connection, int64_t id) {
    return connection.pending.with([&](PendingCalls& pending) {
        std::optional<McpReplySender> slot;
        if (auto it = pending.find(id); it != pending.end()) {
            slot.emplace(std::move(it->second.reply));
            pending.erase(it);
        }
        return slot;
    });
}

// ---- time limits ------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

void arm_deadline_timer(const std::shared_ptr<McpConnection>& connection, Clock::time_point deadline);

// Answers every request whose time limit has passed, then waits for the earliest left.
void expire_pending_requests(const std::shared_ptr<McpConnection>& connection) {
    std::vector<std::pair<McpReplySender, std::string>> due;
    const auto now = Clock::now();
    connection->pending.with([&](PendingCalls& pending) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline <= now) {
                due.emplace_back(std::move(it->second.reply), std::move(it->second.method));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    });
    {
        std::lock_guard lock(connection->deadlines.mutex);
        connection->deadlines.armed.reset();
        // Read under the timer's lock: a request that sets its deadline after this either is
        // seen here or arms the timer itself once the lock is free.
        const auto earliest = connection->pending.with([](const PendingCalls& pending) {
            auto at = Clock::time_point::max();
            for (const auto& [id, call] : pending) at = std::min(at, call.deadline);
            return at;
        });
        if (earliest != Clock::time_point::max()) arm_deadline_timer(connection, earliest);
    }
    for (auto& [reply, method] : due) reply.send(fail(fmt::format("MCP {} timed out", method)));
}

// With the timer's lock held: waits for `deadline` unless an earlier one is waited for already.
// A request that ends before its limit leaves the timer as it is; when it fires for nobody, it
// is armed again for the earliest limit still waiting, so a stream of calls arms it about once
// a time limit rather than once a call.
void arm_deadline_timer(const std::shared_ptr<McpConnection>& connection, Clock::time_point deadline) {
    auto& d = connection->deadlines;
    if (d.armed && *d.armed <= deadline) return;
    d.armed = deadline;
    d.timer.expires_at(deadline);
    d.timer.async_wait([weak = std::weak_ptr<McpConnection>(connection)](const boost::system::error_code& ec) {
        if (ec) return;  // armed again for an earlier limit, or the connection went
        if (auto connection = weak.lock()) expire_pending_requests(connection);
    });
}

// The request's time limit starts now; one past the clock's range is none.
void start_time_limit(const std::shared_ptr<McpConnection>& connection, int64_t key,
                      std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    const auto deadline = timeout < room ? now + timeout : Clock::time_point::max();
    const bool waiting = connection->pending.with([&](PendingCalls& pending) {
        auto it = pending.find(key);
        if (it == pending.end()) return false;  // answered already
        it->second.deadline = deadline;
        return true;
    });
    if (!waiting || deadline == Clock::time_point::max()) return;
    std::lock_guard lock(connection->deadlines.mutex);
    arm_deadline_timer(connection, deadline);
}

// The end of a connection whose server can no longer be talked to: its status, every waiting
// request, and its process.
Task<void> end_connection(std::shared_ptr<McpConnection> connection, std::string reason) {
    if (!connection->closing.exchange(true)) {
        set_mcp_status(*connection, "error", reason);
        fail_pending_requests(*connection, reason);
    }
    co_await close_mcp_connection(connection);
}

// ---- stdio ------------------------------------------------------------------------------

enum class LineWritten { whole, not_writable, timed_out };

struct LineWrite {
    bool began = false;  // the line was being written when time ran out
    bool ok = false;
};

// Writes what is left of the line under the input lock (taken here unless `held` has it).
Task<void> write_rest_of_line(std::shared_ptr<McpConnection> connection, const std::string& line, size_t offset,
                              std::optional<AsyncMutex::Guard> held, LineWrite& state) {
    std::optional<AsyncMutex::Guard> guard = std::move(held);
    if (!guard) guard.emplace(co_await connection->input_lock.lock());
    if (!connection->input) co_return;
    state.began = true;
    boost::system::error_code ec;
    co_await asio::async_write(*connection->input, asio::buffer(line.data() + offset, line.size() - offset),
                               asio::redirect_error(asio::use_awaitable, ec));
    state.ok = !ec;
}

// One whole line onto the server's input, never two lines interleaved. Mostly the pipe takes it
// at once; otherwise the rest is written within `timeout`, and a server that has not taken it by
// then has stopped reading: its input is out of step for good, so the connection ends.
Task<LineWritten> write_line(std::shared_ptr<McpConnection> connection, const std::string& line,
                             std::chrono::milliseconds timeout) {
    std::optional<AsyncMutex::Guard> held = connection->input_lock.try_lock();
    size_t offset = 0;
    if (held) {
        if (!connection->input) co_return LineWritten::not_writable;
        boost::system::error_code ec;
        offset = connection->input->write_some(asio::buffer(line), ec);
        if (!ec && offset == line.size()) co_return LineWritten::whole;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return LineWritten::not_writable;
    }
    LineWrite state;
    state.began = offset > 0;
    auto raced = co_await (write_rest_of_line(connection, line, offset, std::move(held), state) || sleep_for(timeout));
    if (raced.index() == 1) {
        if (state.began) co_await end_connection(connection, std::string(kStoppedReading));
        co_return LineWritten::timed_out;
    }
    co_return state.ok ? LineWritten::whole : LineWritten::not_writable;
}

using ReplyWaiter = asio::any_completion_handler<void(boost::system::error_code)>;

}  // namespace

struct McpReplyState {
    std::mutex mutex;
    std::optional<McpReply> value;  // none once done: the sender went without an answer
    bool done = false;
    // The request, while it waits, and the executor it resumes on (its strand).
    std::optional<ReplyWaiter> waiter;
    asio::any_io_executor waiter_executor;
};

namespace {

// Resumes the waiting request on its own executor, queued behind the current step of this thread.
void resume_waiter(const asio::any_io_executor& ex, ReplyWaiter waiter, boost::system::error_code ec) {
    asio::defer(ex, [waiter = std::move(waiter), ec]() mutable { waiter(ec); });
}

// Takes the waiting request out; none when it is not waiting.
std::optional<ReplyWaiter> take_waiter(McpReplyState& state) {
    std::optional<ReplyWaiter> waiter;
    if (state.waiter) {
        waiter.emplace(std::move(*state.waiter));
        state.waiter.reset();
    }
    return waiter;
}

bool finish_reply(McpReplyState& state, std::optional<McpReply> value) {
    std::optional<ReplyWaiter> waiter;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(state.mutex);
        if (state.done) return false;
        state.value = std::move(value);
        state.done = true;
        waiter = take_waiter(state);
        ex = state.waiter_executor;
    }
    if (waiter) resume_waiter(ex, std::move(*waiter), {});
    return true;
}

// The answer, or none when the sender went without one. Cancellable: a cancelled wait throws.
Task<std::optional<McpReply>> wait_reply(std::shared_ptr<McpReplyState> state) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto initiate = [state, ex](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->done) {
            lock.unlock();
            resume_waiter(ex, ReplyWaiter(std::move(handler)), {});
            return;
        }
        // The wrapper puts a cancellation state of its own between the caller's slot and the
        // operation: the cancellation handler goes into the wrapper's slot.
        ReplyWaiter waiter(std::move(handler));
        auto slot = waiter.get_cancellation_slot();
        if (slot.is_connected())
            slot.assign([state, ex](asio::cancellation_type) {
                std::optional<ReplyWaiter> waiter;
                {
                    std::lock_guard lock(state->mutex);
                    waiter = take_waiter(*state);
                }
                if (waiter) resume_waiter(ex, std::move(*waiter), asio::error::operation_aborted);
            });
        state->waiter_executor = ex;
        state->waiter.emplace(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(std::move(initiate),
                                                                                                  asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return std::move(state->value);
}

Task<Result<Json>> stdio_request(std::shared_ptr<McpConnection> connection, uint64_t id, std::string method,
                                 std::string line, std::chrono::milliseconds timeout) {
    auto state = std::make_shared<McpReplyState>();
    const auto key = static_cast<int64_t>(id);
    connection->pending.with([&](PendingCalls& pending) {
        pending.insert_or_assign(key, McpPendingCall{McpReplySender(state), Clock::time_point::max(), method});
    });
    const LineWritten written = co_await write_line(connection, line, timeout);
    if (written != LineWritten::whole) {
        take_pending(*connection, key);
        if (written == LineWritten::timed_out) co_return fail(fmt::format("MCP {} timed out", method));
        co_return fail("stdio not writable");
    }
    // The time limit answers through the request's own slot, like a reply: whichever takes the
    // slot first answers, and a reply wakes this task without a racing wait to cancel first.
    start_time_limit(connection, key, timeout);
    auto reply = co_await wait_reply(state);
    if (!reply) co_return fail("MCP connection closed");
    co_return std::move(*reply);
}

// The numeric id near the start of a reply that was cut, where servers write it; none when it
// is not found there.
std::optional<int64_t> leading_reply_id(std::string_view text) {
    text = text.substr(0, 512);
    const size_t key = text.find("\"id\"");
    if (key == std::string_view::npos) return std::nullopt;
    size_t i = key + 4;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), id);
    if (ec != std::errc() || end == text.data() + i) return std::nullopt;
    return id;
}

// Reads the server's output for as long as it runs and hands each reply to its request.
Task<void> mcp_stdout_reader(asio::posix::stream_descriptor output, std::shared_ptr<McpConnection> connection) {
    LineReader lines(output, kMcpLineLimit);
    for (;;) {
        auto line = co_await lines.next_line();
        if (!line) break;
        if (lines.last_line_cut()) {
            // Its caller would wait out its whole time limit for an answer that never comes
            // whole: it is told at once. Without an id to go by, every waiting call is.
            if (const auto id = leading_reply_id(*line)) {
                if (auto slot = take_pending(*connection, *id)) slot->send(fail(std::string(kMcpReplyTooLargeText)));
            } else {
                fail_pending_requests(*connection, std::string(kMcpReplyTooLargeText));
            }
            continue;
        }
        const std::string_view text = trim_unicode(*line);
        if (text.empty()) continue;
        auto message = parse_json(text);
        if (!message) continue;
        const auto id = mcp_reply_id(*message);
        if (!id) continue;
        if (auto slot = take_pending(*connection, *id)) slot->send(read_mcp_reply(std::move(*message)));
    }
    co_await end_connection(connection, std::string(kServerExited));
}

Task<Result<void>> start_stdio_server(std::shared_ptr<McpConnection> connection) {
    const Json& config = connection->config;
    const auto command = json_string_member(config, "command");
    if (!command || command->empty()) co_return fail("stdio server needs a command");
    ChildOptions options;
    options.program = *command;
    if (const Json* args = json_member(config, "args")) options.args = json_string_list(*args);
    if (const Json* env = json_member(config, "env"); env && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it)
            if (it.value().is_string()) options.env.emplace_back(it.key(), it.value().get<std::string>());
    options.stdin_stream = options.stdout_stream = options.stderr_stream = ChildStream::pipe;

    // Its error output is only drained, so that it never blocks on a full pipe: a server's own
    // chatter stays out of the program's log.
    auto started = SupervisedChild::start(connection->executor, connection->children, options);
    if (!started) co_return fail(std::move(started.error()));
    if (!started->stdout_pipe()) co_return fail("no stdout");
    if (!started->stdin_pipe()) co_return fail("no stdin");
    asio::posix::stream_descriptor output = std::move(*started->stdout_pipe());
    asio::posix::stream_descriptor input = std::move(*started->stdin_pipe());
    connection->pid = started->pid();
    {
        auto guard = co_await connection->input_lock.lock();
        // Writes must never block a worker: a full pipe makes write_some answer "would block".
        boost::system::error_code ignored;
        input.non_blocking(true, ignored);
        connection->input.emplace(std::move(input));
    }
    {
        auto guard = co_await connection->child_lock.lock();
        connection->child.emplace(std::move(*started));
    }
    spawn_on_host(*connection, "MCP server output", mcp_stdout_reader(std::move(output), connection));
    // Retired while starting: the retirement may have found no process to stop yet.
    if (connection->closing) {
        co_await close_mcp_connection(connection);
        co_return fail("MCP connection closed");
    }
    co_return Result<void>{};
}

Task<void> send_initialized_notice(std::shared_ptr<McpConnection> connection, std::chrono::milliseconds limit) {
    const Json notice = mcp_notification_message("notifications/initialized", Json::object());
    if (connection->is_http()) {
        // Its answer (or its failure) does not matter, only that the handshake goes on.
        auto posted = co_await (mcp_http_post(*connection, notice) || sleep_for(limit));
        (void)posted;
        co_return;
    }
    co_await write_line(connection, dump_json(notice) + "\n", limit);
}

Task<Result<void>> handshake(std::shared_ptr<McpConnection> connection, McpTimings timings) {
    if (!connection->is_http()) {
        auto started = co_await start_stdio_server(connection);
        if (!started) co_return fail(std::move(started.error()));
    }
    auto initialized = co_await mcp_request(connection, "initialize", initialize_params(), timings.initialize);
    if (!initialized) co_return fail(std::move(initialized.error()));
    co_await on_strand(send_initialized_notice(connection, timings.initialized_notice));
    auto listed = co_await mcp_request(connection, "tools/list", Json::object(), timings.list_tools);
    if (!listed) co_return fail(std::move(listed.error()));

    std::vector<McpTool> tools;
    if (const Json* items = json_member(*listed, "tools"); items && items->is_array())
        for (const Json& item : *items)
            if (auto tool = mcp_tool_from_item(item)) tools.push_back(std::move(*tool));
    connection->state.with([&](McpConnectionState& s) { s.tools = std::move(tools); });
    if (auto host = connection->host.lock()) host->status_changed();
    if (!connection->closing) set_mcp_status(*connection, "ready");
    co_return Result<void>{};
}

// ---- HTTP -------------------------------------------------------------------------------

Task<Result<Json>> http_exchange(std::shared_ptr<McpConnection> connection, uint64_t id, Json message) {
    auto response = co_await mcp_http_post(*connection, message);
    if (!response) co_return fail(std::move(response.error()));
    const int status = response->status();
    if (status < 200 || status > 299) co_return fail(fmt::format("HTTP {} {}", status, http_reason_phrase(status)));
    std::string content_type = response->header("content-type").value_or("");
    if (!printable_ascii_or_tab(content_type)) content_type.clear();
    auto body = co_await response->read_text();
    if (!body) co_return fail(std::move(body.error()));
    if (ascii_lower(content_type).find("text/event-stream") != std::string::npos) {
        auto reply = event_stream_reply(*body, id);
        if (!reply) co_return fail("no JSON-RPC response from server");
        co_return read_mcp_reply(std::move(*reply));
    }
    auto reply = parse_json(*body);
    if (!reply) co_return fail("no JSON-RPC response from server");
    co_return read_mcp_reply(std::move(*reply));
}

Task<Result<Json>> http_request(std::shared_ptr<McpConnection> connection, uint64_t id, Json message,
                                std::chrono::milliseconds timeout) {
    // Losing the race cancels the exchange, which aborts its transfer.
    auto raced = co_await (http_exchange(connection, id, std::move(message)) || sleep_for(timeout));
    if (raced.index() == 1) co_return fail("MCP request timed out");
    co_return std::get<0>(std::move(raced));
}

}  // namespace

std::optional<McpTool> mcp_tool_from_item(const Json& item) {
    auto name = json_string_member(item, "name");
    if (!name || name->empty()) return std::nullopt;
    McpTool tool;
    tool.name = std::move(*name);
    tool.description = json_string_member(item, "description").value_or("");
    if (const Json* schema = json_member(item, "inputSchema"); schema && schema->is_object()) {
        tool.input_schema = *schema;
    } else {
        tool.input_schema = Json::object();
        tool.input_schema["type"] = "object";
        tool.input_schema["properties"] = Json::object();
    }
    return tool;
}

McpConnection::McpConnection(std::string id_, std::string fingerprint_, Json config_, asio::any_io_executor executor_,
                             std::shared_ptr<HttpClient> http_, std::weak_ptr<McpConnectionHost> host_,
                             ChildRegistry& children_)
    : id(std::move(id_)),
      fingerprint(std::move(fingerprint_)),
      transport(json_string_member(config_, "transport") == std::optional<std::string>("http") ? "http" : "stdio"),
      config(std::move(config_)),
      executor(executor_),
      http(std::move(http_)),
      host(std::move(host_)),
      children(children_),
      deadlines(executor_),
      input_lock(executor_),
      child_lock(executor_) {}

std::string McpConnection::display_name() const { return json_string_member(config, "name").value_or(id); }

Task<Result<Json>> mcp_request(std::shared_ptr<McpConnection> connection, std::string method, Json params,
                               std::chrono::milliseconds timeout) {
    const uint64_t id = connection->next_id.fetch_add(1);
    Json message = mcp_request_message(id, method, std::move(params));
    if (connection->is_http()) co_return co_await on_strand(http_request(connection, id, std::move(message), timeout));
    std::string line = dump_json(message);
    line += '\n';
    co_return co_await on_strand(stdio_request(connection, id, std::move(method), std::move(line), timeout));
}

HttpHeaders mcp_http_headers(const Json& configured, const std::optional<std::string>& session_id) {
    HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (configured.is_object())
        for (auto it = configured.begin(); it != configured.end(); ++it) {
            const Json& value = it.value();
            if (value.is_string() && valid_header_name(it.key()) && valid_header_value(value.get_ref<const std::string&>()))
                put_header(headers, it.key(), value.get<std::string>());
        }
    if (session_id && valid_header_value(*session_id)) put_header(headers, "Mcp-Session-Id", *session_id);
    return headers;
}

Task<Result<HttpResponse>> mcp_http_post(McpConnection& connection, const Json& message) {
    HttpRequest request;
    request.method = "POST";
    request.url = json_string_member(connection.config, "url").value_or("");
    const Json* configured = json_member(connection.config, "headers");
    request.headers = mcp_http_headers(configured ? *configured : Json(), connection.session_id.copy());
    request.body = dump_json(message);
    request.proxy = std::string();  // as for the providers: never a proxy the user did not choose
    auto response = co_await connection.http->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    if (auto session = response->header("mcp-session-id"); session && printable_ascii_or_tab(*session))
        connection.session_id.with([&](std::optional<std::string>& s) { s = std::move(*session); });
    co_return response;
}

Task<void> mcp_connect(std::shared_ptr<McpConnection> connection, McpTimings timings) {
    auto done = co_await handshake(connection, timings);
    if (done) co_return;
    // A connection retired meanwhile keeps the status its retirement gave it.
    if (!connection->closing.exchange(true)) set_mcp_status(*connection, "error", done.error());
    co_await close_mcp_connection(connection);
}

Task<void> close_mcp_connection(std::shared_ptr<McpConnection> connection) {
    std::optional<SupervisedChild> child;
    {
        auto guard = co_await connection->child_lock.lock();
        if (connection->child) {
            child.emplace(std::move(*connection->child));
            connection->child.reset();
        }
    }
    // The whole group, while the server is still unreaped so that its number cannot have passed
    // on: a launcher's own children go with it.
    if (child) co_await child->stop(kServerStopGrace);
    auto guard = co_await connection->input_lock.lock();
    connection->input.reset();
}

void set_mcp_status(McpConnection& connection, std::string status, std::optional<std::string> error) {
    connection.state.with([&](McpConnectionState& s) {
        s.status = std::move(status);
        if (error) s.error = std::move(*error);
    });
    if (auto host = connection.host.lock()) host->status_changed();
}

void fail_pending_requests(McpConnection& connection, const std::string& error) {
    auto taken = connection.pending.with([](PendingCalls& pending) { return std::exchange(pending, {}); });
    for (auto& [id, call] : taken) call.reply.send(fail(error));
}

McpReplySender& McpReplySender::operator=(McpReplySender&& other) noexcept {
    if (this != &other) {
        if (state_) finish_reply(*state_, std::nullopt);
        state_ = std::move(other.state_);
    }
    return *this;
}

McpReplySender::~McpReplySender() {
    if (state_) finish_reply(*state_, std::nullopt);
}

bool McpReplySender::send(McpReply reply) {
    if (!state_) return false;
    const bool sent = finish_reply(*state_, std::move(reply));
    state_.reset();
    return sent;
}

}  // namespace velmora
