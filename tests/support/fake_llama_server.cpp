// A stand-in for llama-server, built with the tests: it takes the same command line, answers
// GET /health (503 "Loading model" while it loads, then 200) and POST /v1/chat/completions
// (only with the key of LLAMA_API_KEY as a bearer token; streamed or not), as the real server
// does on 127.0.0.1.
//
// FAKE_LLAMA_MODE picks a behaviour:
//   (unset)          ready at once
//   delay:MS         loading for MS milliseconds first
//   exit-after-50    50 lines on standard error ("line 1" ... "line 50"), then exit status 1
//   never-ready      loading for ever
//   never-listen     never binds its port
//   invalid-utf8     a standard-error line with bytes that are not UTF-8, then exit status 1
//   long-line        10 MB on standard error without a line end, then exit status 1
// FAKE_LLAMA_RECORD names a file that gets, as JSON, its argv, the names of its environment
// variables, its working folder and whether its standard input is /dev/null.
// FAKE_LLAMA_REQUESTS names a file that gets the head of every request as it came (request line
// and header lines), each followed by a blank line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string mode() {
    const char* m = std::getenv("FAKE_LLAMA_MODE");
    return m ? m : "";
}

bool stdin_is_dev_null() {
    struct stat in {}, null {};
    if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

void record(int argc, char** argv) {
    const char* path = std::getenv("FAKE_LLAMA_RECORD");
    if (!path || !*path) return;
    nlohmann::json j;
    j["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
    j["env"] = nlohmann::json::array();
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        j["env"].push_back(entry.substr(0, entry.find('=')));
    }
    char cwd[4096] = {};
    j["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    j["stdin_null"] = stdin_is_dev_null();
    j["pid"] = ::getpid();
    // Written beside it and renamed, so a reader never sees the file half written.
    const std::string partial = std::string(path) + ".partial";
    { std::ofstream(partial) << j.dump(); }
    std::rename(partial.c_str(), path);
}

void record_request(const std::string& head) {
    const char* path = std::getenv("FAKE_LLAMA_REQUESTS");
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write, so the heads of requests on other threads never interleave.
    const std::string entry = head + "\r\n\r\n";
    (void)!::write(fd, entry.data(), entry.size());
    ::close(fd);
}

void write_err(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(2, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string response(int status, const std::string& reason, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Server {
    Clock::time_point ready_at;
    bool never_ready = false;
    std::string model;
    std::string key;

    bool ready() const { return !never_ready && Clock::now() >= ready_at; }

    void serve(int fd) {
        std::string data;
        char buf[8192];
        size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
        }
        const std::string head = data.substr(0, head_end);
        record_request(head);
        std::string body = data.substr(head_end + 4);
        const std::string lhead = lower(head);
        size_t length = 0;
        if (auto p = lhead.find("\r\ncontent-length:"); p != std::string::npos)
            length = std::strtoul(lhead.c_str() + p + 17, nullptr, 10);
        while (body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        std::string auth;
        if (auto p = lhead.find("\r\nauthorization:"); p != std::string::npos) {
            const size_t start = p + 16;
            auth = head.substr(start, head.find("\r\n", start) - start);
            while (!auth.empty() && auth.front() == ' ') auth.erase(0, 1);
        }
        if (line.starts_with("GET /health ") || line.starts_with("GET /v1/health ")) {
            if (ready()) send_all(fd, response(200, "OK", "application/json; charset=utf-8", R"({"status":"ok"})"));
            else
                send_all(fd, response(503, "Service Unavailable", "application/json; charset=utf-8",
                                      R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})"));
            return;
        }
        if (line.starts_with("POST /v1/chat/completions ")) {
            if (key.empty() || auth != "Bearer " + key) {
                send_all(fd, response(401, "Unauthorized", "application/json; charset=utf-8",
                                      R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})"));
                return;
            }
            const auto request = nlohmann::json::parse(body, nullptr, false);
            const bool stream = request.is_object() && request.value("stream", false);
            const std::string text = "Hello from the local model.";
            if (!stream) {
                nlohmann::json reply = {
                    {"choices", {{{"finish_reason", "stop"}, {"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", text}}}}}},
                    {"model", model},
                    {"object", "chat.completion"},
                    {"usage", {{"completion_tokens", 6}, {"prompt_tokens", 20}, {"total_tokens", 26}}},
                    {"id", "chatcmpl-fake"}};
                send_all(fd, response(200, "OK", "application/json; charset=utf-8", reply.dump()));
                return;
            }
            std::string events;
            auto event = [&](const nlohmann::json& delta, const nlohmann::json& finish) {
                nlohmann::json chunk = {{"choices", {{{"finish_reason", finish}, {"index", 0}, {"delta", delta}}}},
                                        {"model", model},
                                        {"object", "chat.completion.chunk"},
                                        {"id", "chatcmpl-fake"}};
                events += "data: " + chunk.dump() + "\n\n";
            };
            event({{"role", "assistant"}, {"content", nullptr}}, nullptr);
            event({{"content", text}}, nullptr);
            event(nlohmann::json::object(), "stop");
            events += "data: [DONE]\n\n";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + events);
            return;
        }
        send_all(fd, response(404, "Not Found", "text/plain", "File Not Found"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    Server server;
    int port = 8080;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "-m" && i + 1 < argc) server.model = argv[++i];
    }
    if (const char* k = std::getenv("LLAMA_API_KEY")) server.key = k;
    const std::string m = mode();
    server.ready_at = Clock::now();
    if (m.starts_with("delay:")) server.ready_at += std::chrono::milliseconds(std::atoi(m.c_str() + 6));
    server.never_ready = m == "never-ready";
    write_err("main: fake llama-server starting\n");
    if (m == "exit-after-50") {
        for (int i = 1; i <= 50; ++i) write_err("line " + std::to_string(i) + "\n");
        return 1;
    }
    if (m == "invalid-utf8") {
        write_err("bad \xff\xfe bytes\r\n");
        return 1;
    }
    if (m == "long-line") {
        write_err(std::string(10u * 1024u * 1024u, 'x'));
        return 1;
    }
    if (m == "never-listen") {
        for (;;) ::pause();
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        write_err("E srv  start: couldn't bind HTTP server socket\n");
        return 1;
    }
    write_err("main: server is listening\n");
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        std::thread([&server, client] {
            server.serve(client);
            ::close(client);
        }).detach();
    }
}
