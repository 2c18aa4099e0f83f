#include "support/program.hpp"
#include "test_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#ifndef VELMORA_PROGRAM
#define VELMORA_PROGRAM ""
#endif

extern char** environ;

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

fs::path fresh_folder(const char* stem) {
    static int counter = 0;
    fs::path base = fs::temp_directory_path() / (std::string(stem) + std::to_string(::getpid()) + "-" +
                                                 std::to_string(++counter));
    fs::remove_all(base);
    fs::create_directories(base);
    return base;
}

}  // namespace

Program::Program() : Program(Options{}) {}

Program::Program(Options options) : options_(std::move(options)) {
    home_ = options_.home;
    if (home_.empty()) {
        home_ = fresh_folder("velmora-e2e-");
        own_home_ = true;
    }
    fs::create_directories(home_ / ".local/share");
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / "Downloads");
    socket_ = home_ / "hook.sock";
}

Program::~Program() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (own_home_) {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
}

fs::path Program::data_dir() const { return home_ / ".local/share/com.tarnwicksystems.zezovoverar"; }

std::map<std::string, std::string> Program::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
    }
    // The keychain daemon and the display come from the session; the files are the test's own.
    env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
    env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
    env["XDG_RUNTIME_DIR"] = home_.string();
    env["VELMORA_TEST_HOOK_SOCKET"] = socket_.string();
    for (const auto& [k, v] : options_.env) env[k] = v;
    return env;
}

pid_t Program::spawn_process(const fs::path& log) {
    const auto env = environment();
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string program = VELMORA_PROGRAM;
    // Built before the fork: the child of a threaded process allocates nothing.
    std::vector<char*> argv;
    for (const auto& word : options_.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // A wrapper is found on PATH, the program by its path.
        if (options_.wrapper.empty()) ::execve(program.c_str(), argv.data(), envp.data());
        else ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

Result<void> Program::launch() {
    if (pid_ > 0) return fail("already running");
    log_ = home_ / "program.log";
    std::error_code ec;
    fs::remove(socket_, ec);
    pid_ = spawn_process(log_);
    if (pid_ < 0) return fail("fork failed");
    return {};
}

Result<void> Program::start() {
    if (auto r = launch(); !r) return r;
    const auto deadline = steady_clock::now() + options_.start_timeout;
    while (steady_clock::now() < deadline) {
        if (!running()) return fail("the program ended during start-up:\n" + output());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            buffer_.clear();
            break;
        }
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    if (fd_ < 0) return fail("the test hook did not answer:\n" + output());
    // Start-up is done when the trusted pages have loaded.
    for (const char* label : {"main", "sidebar"}) {
        auto r = wait_until(label, "return location.protocol === 'ql:' && document.readyState === 'complete' && !!window.__VELMORA__;",
                            duration_cast<milliseconds>(deadline - steady_clock::now()));
        if (!r) return fail(std::string("page of ") + label + " did not load: " + r.error());
    }
    return {};
}

bool Program::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

Result<int> Program::wait_exit(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (pid_ > 0 && steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (fd_ >= 0) ::close(fd_), fd_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    if (pid_ <= 0) return fail("not running");
    return fail("the program did not end in time");
}

Result<void> Program::send_signal(int signal_number) {
    if (pid_ <= 0) return fail("not running");
    if (::kill(pid_, signal_number) != 0) return fail("kill failed");
    return {};
}

Result<int> Program::quit(milliseconds timeout) {
    if (pid_ <= 0) return fail("not running");
    (void)request(Json{{"op", "quit"}});
    return wait_exit(timeout);
}

Result<Json> Program::request(Json req) {
    if (fd_ < 0) return fail("not connected");
    const int64_t seq = ++last_seq_;
    req["seq"] = seq;
    const std::string line = dump_json(req) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail("write failed");
    const auto start = steady_clock::now();
    const auto deadline = start + 30s;
    while (true) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            const std::string answer = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            auto parsed = parse_json(answer);
            if (!parsed) return fail("bad answer: " + answer);
            if (parsed->value("seq", Json()) != Json(seq)) continue;  // an answer given up on
            parsed->erase("seq");
            const auto took = steady_clock::now() - start;
            if (took > 5s) {
                std::fprintf(stderr, "[program] the hook took %lld ms for %s\n",
                             static_cast<long long>(duration_cast<milliseconds>(took).count()),
                             dump_json(req).substr(0, 200).c_str());
            }
            if (!(*parsed)["ok"].get<bool>()) return fail((*parsed)["error"].get<std::string>());
            if (parsed->contains("value")) return (*parsed)["value"];
            return *parsed;
        }
        if (steady_clock::now() > deadline) {
            std::fprintf(stderr, "[program] no answer in 30 s for %s\n", dump_json(req).substr(0, 200).c_str());
            return fail("the hook did not answer in time");
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return fail("the hook closed the connection");
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

namespace {

Json eval_request(const std::string& label, const std::string& body) {
    return Json{{"op", "eval"}, {"label", label}, {"script", body}};
}

}  // namespace

Result<Json> Program::eval(const std::string& label, const std::string& body, const std::string& world) {
    Json req = eval_request(label, body);
    if (!world.empty()) req["world"] = world;
    return request(std::move(req));
}

Result<Json> Program::eval_within(const std::string& label, const std::string& body, milliseconds limit) {
    Json req = eval_request(label, body);
    req["timeoutMs"] = limit.count();
    return request(std::move(req));
}

Result<void> Program::wait_until(const std::string& label, const std::string& body, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    std::string last;
    do {
        // A check the page leaves unanswered (one sent while a tab was changing page was once
        // seen never to be answered) is asked again.
        auto r = eval_within(label, body, std::min(milliseconds(10000), std::max(timeout, milliseconds(1))));
        if (r && r->is_boolean() && r->get<bool>()) return {};
        last = r ? dump_json(*r) : r.error();
        std::this_thread::sleep_for(25ms);
    } while (steady_clock::now() < deadline);
    return fail("still not true: " + last);
}

std::string Program::output() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Result<int> Program::run_again(milliseconds timeout) {
    const pid_t pid = spawn_process(home_ / "second.log");
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail("the second launch did not end");
}

}  // namespace velmora::testing
