// A small MCP server on its standard streams for the tests and the benchmark: it answers
// "initialize", "tools/list" and "tools/call" one JSON line at a time. Its misbehaviour is
// chosen by arguments:
//
//   --noise                   before each reply: a log line, a blank line, a line that is not
//                             JSON, a notification, a reply to an id nobody asked, and a request
//                             of its own that carries the id being answered
//   --reverse N               holds tools/call replies until N are waiting, then answers them
//                             newest first
//   --exit-on-initialize      exits as soon as "initialize" arrives
//   --no-reply                reads everything and answers nothing
//   --stop-reading-after-list answers up to "tools/list", then never reads its input again
//   --grandchild              leaves a child of its own running in its process group
//   --launcher                runs the server in a child of its own and waits for it, as
//                             launchers such as package runners do
//   --record FILE             appends every line it reads to FILE
//   --tool NAME               offers one more tool, NAME, that echoes like "echo" (or, for
//                             "huge", answers as huge does)
//
// Tools: echo (its "text", or the arguments as JSON), pid (the server's process id), env (the
// variable named by "name", "(unset)" without one), hold (answered only after the next request
// arrives, just before that one), fail (a result with isError), explode (a JSON-RPC error),
// huge (a text of "bytes" letters).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

struct Options {
    bool noise = false;
    size_t reverse = 0;
    bool exit_on_initialize = false;
    bool no_reply = false;
    bool stop_reading_after_list = false;
    bool grandchild = false;
    bool launcher = false;
    std::string record;
    std::vector<std::string> extra_tools;
};

void write_line(const std::string& line) {
    std::string out = line;
    out += '\n';
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0) std::_Exit(0);
        done += static_cast<size_t>(n);
    }
}

Json tool_entry(const std::string& name, const std::string& description) {
    return Json{{"name", name},
                {"description", description},
                {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}};
}

Json text_result(const std::string& text) { return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}}; }

Json reply(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json error_reply(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

class Server {
public:
    explicit Server(Options options) : options_(std::move(options)) {}

    void run() {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!options_.record.empty()) {
                std::ofstream(options_.record, std::ios::app) << line << '\n';
            }
            Json message = Json::parse(line, nullptr, false);
            if (message.is_discarded() || !message.is_object()) continue;
            if (held_) {
                send(*held_);
                held_.reset();
            }
            handle(message);
            if (stop_reading_) {
                for (;;) ::pause();
            }
        }
    }

private:
    void send(const Json& message) {
        if (options_.noise) {
            write_line("[fake-mcp] working on it");
            write_line("");
            write_line("   ");
            write_line("not json {");
            write_line(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
            write_line(R"({"jsonrpc":"2.0","id":987654321,"result":{"stray":true}})");
            if (message.contains("id"))
                write_line(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"method", "ping"}}.dump());
        }
        write_line(message.dump());
    }

    void handle(const Json& message) {
        if (!message.contains("id")) return;  // a notification
        const Json& id = message["id"];
        const std::string method = message.value("method", "");
        if (method == "initialize" && options_.exit_on_initialize) std::_Exit(3);
        if (options_.no_reply) return;
        if (method == "initialize") {
            send(reply(id, {{"protocolVersion", "2024-11-05"},
                            {"capabilities", {{"tools", Json::object()}}},
                            {"serverInfo", {{"name", "fake-mcp"}, {"version", "1"}}}}));
        } else if (method == "tools/list") {
            Json tools = Json::array({tool_entry("echo", "Echoes its text"), tool_entry("pid", "The server's process id"),
                                      tool_entry("env", "A variable of the server's environment"),
                                      tool_entry("hold", "Answers late"), tool_entry("fail", "Always fails"),
                                      tool_entry("explode", "Answers with an error")});
            for (const auto& name : options_.extra_tools) tools.push_back(tool_entry(name, "Echoes its text"));
            send(reply(id, {{"tools", tools}}));
            if (options_.stop_reading_after_list) stop_reading_ = true;
        } else if (method == "tools/call") {
            call(id, message.value("params", Json::object()));
        } else {
            send(error_reply(id, -32601, "Method not found"));
        }
    }

    void call(const Json& id, const Json& params) {
        const std::string name = params.value("name", "");
        const Json args = params.value("arguments", Json::object());
        Json answer;
        if (name == "huge") {
            answer = reply(id, text_result(std::string(args.value("bytes", size_t{0}), 'x')));
        } else if (name == "echo" || std::find(options_.extra_tools.begin(), options_.extra_tools.end(), name) !=
                                         options_.extra_tools.end()) {
            answer = reply(id, text_result(args.is_object() && args.contains("text") && args["text"].is_string()
                                               ? args["text"].get<std::string>()
                                               : args.dump()));
        } else if (name == "pid") {
            answer = reply(id, text_result(std::to_string(::getpid())));
        } else if (name == "env") {
            const char* value = std::getenv(args.value("name", "").c_str());
            answer = reply(id, text_result(value ? value : "(unset)"));
        } else if (name == "hold") {
            held_ = reply(id, text_result("late"));
            return;
        } else if (name == "fail") {
            Json result = text_result("it failed");
            result["isError"] = true;
            answer = reply(id, std::move(result));
        } else if (name == "explode") {
            answer = error_reply(id, -32000, "tool exploded");
        } else {
            answer = error_reply(id, -32602, "Unknown tool: " + name);
        }
        if (options_.reverse == 0) {
            send(answer);
            return;
        }
        waiting_.push_back(std::move(answer));
        if (waiting_.size() < options_.reverse) return;
        for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) send(*it);
        waiting_.clear();
    }

    Options options_;
    std::optional<Json> held_;
    std::vector<Json> waiting_;
    bool stop_reading_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--noise") options.noise = true;
        else if (arg == "--reverse") options.reverse = std::strtoul(next().c_str(), nullptr, 10);
        else if (arg == "--exit-on-initialize") options.exit_on_initialize = true;
        else if (arg == "--no-reply") options.no_reply = true;
        else if (arg == "--stop-reading-after-list") options.stop_reading_after_list = true;
        else if (arg == "--grandchild") options.grandchild = true;
        else if (arg == "--launcher") options.launcher = true;
        else if (arg == "--record") options.record = next();
        else if (arg == "--tool") options.extra_tools.push_back(next());
    }
    if (options.grandchild && ::fork() == 0) {
        for (;;) ::pause();
    }
    if (options.launcher) {
        const pid_t server = ::fork();
        if (server > 0) {
            int status = 0;
            ::waitpid(server, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
    Server(std::move(options)).run();
    return 0;
}
