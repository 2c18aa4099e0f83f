#include "workflows/nodes/script_client.hpp"

#include <signal.h>

#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "util/js_string.hpp"
#include "util/json.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kHelperName = "ai-velmora-script";
// The helper's exit status when it ran out of memory in the middle of a script.
constexpr int kOutOfMemoryExit = 3;
// An answer longer than this is refused rather than held in this program's memory.
constexpr size_t kMaxAnswerBytes = 64u << 20;

Task<void> wait_until(asio::steady_timer& timer) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string seconds_text(std::chrono::milliseconds d) { return number_to_text(static_cast<double>(d.count()) / 1000.0); }

ScriptFailure own_failure(std::string message) { return ScriptFailure{std::nullopt, std::move(message), false}; }

// The helper's standard error, line by line into the log.
ChildErrorLog helper_error_log() {
    ChildErrorLog log;
    log.component = "workflows";
    log.prefix = "script helper: ";
    // The engine says so at every start once the helper turned its heap cages off.
    log.ignore = [](std::string_view line) { return line.starts_with("Warning: disabling gigacage"); };
    return log;
}

}  // namespace

struct ScriptClient::Helper {
    explicit Helper(SupervisedChild c) : child(std::move(c)), out(*child.stdout_pipe(), kMaxAnswerBytes) {}

    SupervisedChild child;
    LineReader out;
    // A request went out and its answer has not been read: if its evaluation was abandoned
    // half-way, that answer would reach the next one, so the helper is not used again.
    bool in_flight = false;
};

std::filesystem::path default_script_helper_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / kHelperName;
}

namespace {

// Never looked up in PATH: a relative name means the file in the current folder.
std::filesystem::path absolute_path(const std::filesystem::path& program) {
    std::error_code ec;
    auto path = std::filesystem::absolute(program, ec);
    return ec ? std::filesystem::path("./") / program : path;
}

}  // namespace

ScriptClient::ScriptClient(asio::any_io_executor executor, ChildRegistry& children, std::filesystem::path helper,
                           ScriptLimits limits)
    : executor_(std::move(executor)), children_(children), program_(absolute_path(helper)), limits_(limits), mutex_(executor_) {
    // A request written to a helper that has just died must fail with EPIPE, not end this
    // program (the program ignores SIGPIPE already; probes and tests may not).
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

ScriptClient::~ScriptClient() {
    if (helper_) helper_->child.kill();
}

std::string ScriptClient::time_limit_text() const {
    return fmt::format("Script ran longer than {} seconds.", seconds_text(limits_.time_limit));
}

std::string ScriptClient::memory_limit_text() const {
    return fmt::format("Script used more than {} MB of memory.",
                       number_to_text(static_cast<double>(limits_.memory_cap) / (1024.0 * 1024.0)));
}

std::optional<int> ScriptClient::helper_pid() const {
    const int pid = pid_.load();
    if (pid < 0) return std::nullopt;
    return pid;
}

Task<ScriptOutcome> ScriptClient::evaluate(std::vector<std::string> scripts) {
    // Uncontended, the lock is taken without a round through the scheduler.
    std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
    if (!guard) guard.emplace(co_await mutex_.lock());
    co_return co_await evaluate_locked(std::move(scripts));
}

void ScriptClient::drop_helper() {
    if (!helper_) return;
    // Its group ends at once; it is reaped once whoever lets go of the helper last has.
    helper_->child.kill();
    helper_.reset();
    pid_.store(-1);
}

Task<std::optional<std::string>> ScriptClient::start_helper() {
    ChildOptions options;
    options.program = program_.string();
    options.args = {"--time-limit", seconds_text(limits_.time_limit), "--memory-cap", std::to_string(limits_.memory_cap)};
    // Without the engine's heap cages, which reserve more address space than any cap leaves.
    options.env = {{"GIGACAGE_ENABLED", "0"}};
    options.stdin_stream = ChildStream::pipe;
    options.stdout_stream = ChildStream::pipe;
    options.stderr_stream = ChildStream::pipe;
    auto started = SupervisedChild::start(executor_, children_, options, helper_error_log());
    if (!started) co_return "Scripts cannot run: " + started.error();
    auto helper = std::make_shared<Helper>(std::move(*started));
    // Ended unless it became the client's helper: a start given up half-way (a failure, a
    // cancellation) must not leave it running.
    struct EndUnlessKept {
        Helper& helper;
        bool kept = false;
        ~EndUnlessKept() {
            if (!kept) helper.child.kill();
        }
    } guard{*helper};

    // It says it is ready once its limits are in force.
    asio::steady_timer timer(executor_, limits_.start_limit);
    auto first = co_await (helper->out.next_line() || wait_until(timer));
    std::optional<std::string> line;
    if (first.index() == 0) line = std::move(std::get<0>(first));
    Json ready = line ? parse_json(*line).value_or(Json()) : Json();
    if (!line || !ready.is_object() || !json_member(ready, "ready") || !is_truthy(ready["ready"])) {
        if (first.index() == 1) co_return std::string("Scripts cannot run: the script helper did not start in time.");
        const auto error = json_string_member(ready, "error");
        if (error) co_return "Scripts cannot run: " + *error;
        co_return std::string("Scripts cannot run: the script helper ended as it started.");
    }
    pid_.store(helper->child.pid());
    guard.kept = true;
    helper_ = std::move(helper);
    co_return std::nullopt;
}

Task<ScriptOutcome> ScriptClient::evaluate_locked(std::vector<std::string> scripts) {
    if (helper_ && helper_->in_flight) drop_helper();
    const uint64_t id = next_id_++;
    const std::string request = dump_json(Json{{"id", id}, {"scripts", scripts}}) + "\n";

    // A helper that died between two evaluations is noticed when the request cannot be written;
    // it is then started once more.
    for (int attempt = 0;; ++attempt) {
        if (!helper_) {
            auto failed = co_await start_helper();
            if (failed) co_return tl::unexpected(own_failure(std::move(*failed)));
        }
        boost::system::error_code ec;
        helper_->in_flight = true;
        co_await asio::async_write(*helper_->child.stdin_pipe(), asio::buffer(request),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
        drop_helper();
        if (attempt == 1) co_return tl::unexpected(own_failure("Scripts cannot run: the script helper stopped taking requests."));
    }

    const std::shared_ptr<Helper> helper = helper_;
    asio::steady_timer timer(executor_, limits_.time_limit * static_cast<int64_t>(scripts.size()) + limits_.grace);
    auto got = co_await (helper->out.next_line() || wait_until(timer));
    if (got.index() == 1) {
        log_line("workflows", "the script helper did not answer within the time limit; it was ended");
        drop_helper();
        co_return tl::unexpected(own_failure(time_limit_text()));
    }
    std::optional<std::string> line = std::move(std::get<0>(got));
    if (!line) {
        const ExitStatus status = co_await helper->child.wait_exit();
        log_event("workflows", "the script helper ended during an evaluation (exit {}, signal {})", status.code,
                  status.signal);
        drop_helper();
        // Only the helper knows that the cap ended it, and says so by its exit status; a crash or
        // any other end must not pass for the script's memory use.
        if (status.signal != 0)
            co_return tl::unexpected(own_failure(fmt::format("The script helper stopped (signal {}).", status.signal)));
        if (status.code != kOutOfMemoryExit)
            co_return tl::unexpected(own_failure(fmt::format("The script helper stopped (exit code {}).", status.code)));
        co_return tl::unexpected(own_failure(memory_limit_text()));
    }
    if (line->size() >= kMaxAnswerBytes) {
        drop_helper();
        co_return tl::unexpected(own_failure(fmt::format("The script's result is larger than {} MB.", kMaxAnswerBytes >> 20)));
    }
    helper->in_flight = false;

    auto answer = parse_json(*line);
    if (!answer || !answer->is_object()) {
        drop_helper();
        co_return tl::unexpected(own_failure("Scripts cannot run: the script helper gave an unreadable answer."));
    }
    const Json& a = *answer;
    // Its last answer: it ends now, and the next evaluation must not be sent to it.
    if (const Json* ending = json_member(a, "ending"); ending && is_truthy(*ending)) drop_helper();
    // What stays in its heap after a collection is taken from every later evaluation's share of
    // the cap; past half of it the next evaluation gets a fresh helper.
    if (const Json* heap = json_member(a, "heap");
        heap && heap->is_number() && heap->get<double>() > static_cast<double>(limits_.memory_cap) / 2 && helper_) {
        log_event("workflows", "the script helper holds {} bytes after a collection; a fresh one takes the next script",
                  heap->get<double>());
        drop_helper();
    }
    if (const Json* ok = json_member(a, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
        ScriptValue value;
        if (json_string_member(a, "type") == "string") value.text = json_string_member(a, "text").value_or("");
        const Json* truthy = json_member(a, "truthy");
        value.truthy = truthy && truthy->is_boolean() && truthy->get<bool>();
        co_return value;
    }
    ScriptFailure failure;
    if (const Json* stage = json_member(a, "stage"); stage && stage->is_number_unsigned())
        failure.stage = stage->get<size_t>();
    const Json* timed_out = json_member(a, "timedOut");
    if (timed_out && timed_out->is_boolean() && timed_out->get<bool>()) {
        failure.message = time_limit_text();
    } else {
        failure.message = json_string_member(a, "error").value_or("The script failed.");
        failure.from_engine = true;
    }
    co_return tl::unexpected(std::move(failure));
}

}  // namespace velmora
