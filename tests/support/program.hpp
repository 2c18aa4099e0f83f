#pragma once
// Drives the real program in whole-program tests: starts it with its own data folder and the
// test hook socket, and talks to the hook (run a script in a web view, snapshot a window).
// Runs inside tests/harness/with-session, which supplies the display, D-Bus and keychain.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::testing {

class Program {
public:
    struct Options {
        std::filesystem::path home;  // XDG_DATA_HOME and friends go below it; fresh when empty
        std::map<std::string, std::string> env;
        std::chrono::milliseconds start_timeout{20000};
        // A command the program starts under, which must end by running its last argument, the
        // program's path, in its own process (exec), so that the program keeps this process id.
        std::vector<std::string> wrapper;
    };

    Program();
    explicit Program(Options options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the program and waits until the hook answers and every start-up view has loaded.
    Result<void> start();
    // Starts the program and waits for nothing (talk to it through signals and its exit).
    Result<void> launch();
    // Asks the program to quit and waits for it to end; the exit status, or an error.
    Result<int> quit(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    // Waits for the process to end on its own.
    Result<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return pid_; }
    // Sends a signal to the program's process.
    Result<void> send_signal(int signal_number);

    // Runs the body of an async function in the web view and answers its JSON result.
    Result<Json> eval(const std::string& label, const std::string& body, const std::string& world = {});
    // The same, answered with an error when the page has not answered within `limit`.
    Result<Json> eval_within(const std::string& label, const std::string& body, std::chrono::milliseconds limit);
    // Polls `body` (which must answer true when done) until it does or the time runs out. The
    // bound is generous: a tab's first web process can take long to start on a loaded machine.
    Result<void> wait_until(const std::string& label, const std::string& body,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // Any hook request: {"op": ..., ...} → the "value" member, or the error.
    Result<Json> request(Json request);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const;  // the program's folder in the XDG data home
    std::string output() const;              // what the program wrote to stdout and stderr

    // Starts the program binary with the same environment and waits for it to end (a second launch).
    Result<int> run_again(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

private:
    std::map<std::string, std::string> environment() const;
    pid_t spawn_process(const std::filesystem::path& log);

    Options options_;
    std::filesystem::path home_;
    std::filesystem::path socket_;
    std::filesystem::path log_;
    bool own_home_ = false;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    // Each request carries the next number ("seq") and its answer the same: the late answer of
    // a request that was given up on is skipped, not read as the next one's.
    int64_t last_seq_ = 0;
};

}  // namespace velmora::testing
