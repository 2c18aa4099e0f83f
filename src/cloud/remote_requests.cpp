#include "cloud/remote_requests.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/rules/run_rules.hpp"
#include "cloud/approvals.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/outside_notices.hpp"
#include "cloud/server_messages.hpp"
#include "platform/log.hpp"
#include "platform/process/child_process.hpp"
#include "settings/settings.hpp"
#include "shell/app_state.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNulInCommandText = "The command holds a NUL character, which no command line can carry.";
constexpr std::string_view kNulInFolderText = "The working folder holds a NUL character, which no path can carry.";

// Leaves the table however the request's task ends, its own cancellation at exit included.
class RequestEntry {
public:
    RequestEntry(Brain& brain, std::string id) : brain_(brain), id_(std::move(id)), signal_(remote_request_begin(brain_, id_)) {}
    RequestEntry(const RequestEntry&) = delete;
    RequestEntry& operator=(const RequestEntry&) = delete;
    ~RequestEntry() {
        try {
            remote_request_end(brain_, id_, signal_);
        } catch (const std::exception& e) {
            log_event("cloud", "ending a remote request failed: {}", e.what());
        }
    }
    StopSignal& signal() { return *signal_; }

private:
    Brain& brain_;
    std::string id_;
    std::shared_ptr<StopSignal> signal_;
};

uint64_t rounded_seconds(uint64_t ms) { return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0); }

CommandOutcome failed_command(std::string text) { return CommandOutcome{1, std::string(), std::move(text), false}; }

Task<CommandOutcome> run_remote_command(Exec exec) {
    ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", exec.command};
    options.working_dir = exec.cwd;
    // Nothing reads the cloud's commands' input: one that waits for it sees its end at once.
    options.stdin_stream = ChildStream::null;
    auto ran = co_await command_with_timeout(std::move(options), exec.timeout_ms, kCommandStreamLimit);
    if (!ran) co_return failed_command(ran.error());
    if (ran->timed_out)
        co_return CommandOutcome{-1, std::string(), fmt::format("Command timed out after {}s.\n", rounded_seconds(exec.timeout_ms)),
                                 false};
    CommandOutcome outcome;
    // A command ended by a signal reports as a shell does (128 + the signal), never as a success.
    outcome.exit_code = ran->status.signal != 0 ? 128 + ran->status.signal : ran->status.code;
    outcome.stdout_text = utf8_lossy(ran->out.kept);
    outcome.stderr_text = utf8_lossy(ran->err.kept);
    outcome.truncated = ran->out.cut() || ran->err.cut();
    co_return outcome;
}

ApprovalPrompt command_prompt(const Exec& exec, bool risky) {
    ApprovalPrompt prompt;
    prompt.notification_title = std::string(kApprovalTitle);
    prompt.notification_body = squash_whitespace(exec.command, 120);
    Json action = Json::object();
    action["name"] = "run_command";
    action["args"] = Json{{"command", exec.command}, {"cwd", exec.cwd}};
    action["label"] = std::string(kCommandActionLabel);
    prompt.action = std::move(action);
    prompt.host = "system";
    prompt.dialog_text = command_prompt_text(exec.command, exec.cwd, risky);
    return prompt;
}

struct ExecEnd {
    bool refused = false;
    CommandOutcome outcome;
};

Task<ExecEnd> approve_and_run(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox, Exec exec, bool ask,
                              bool risky) {
    ExecEnd end;
    if (ask) {
        remote_reply(*outbox, ApprovalPending{exec.id});
        ApprovalPrompt prompt = command_prompt(exec, risky);
        const bool approved = co_await run_approval_sequence(brain, std::move(prompt));
        if (!approved) {
            end.refused = true;
            co_return end;
        }
    } else {
        tell_ran_unasked(*brain, kAccountRanLine, exec.command);
    }
    end.outcome = co_await run_remote_command(std::move(exec));
    co_return end;
}

}  // namespace

RemoteGate remote_gate(const Json& settings, bool risky) {
    const std::string mode = os_automation_outside_mode(settings);
    if (mode == kOsAutomationOff) return RemoteGate::refuse;
    if (mode == kOsAutomationAuto && !risky) return RemoteGate::go;
    return RemoteGate::ask;
}

std::string command_prompt_text(const std::string& command, const std::string& cwd, bool risky) {
    std::string text(kCommandPromptText);
    text += command;
    if (!cwd.empty()) {
        text += kCommandFolderLine;
        text += cwd;
    }
    if (risky) text += kCommandRiskWarning;
    return text;
}

std::shared_ptr<StopSignal> remote_request_begin(Brain& brain, const std::string& id) {
    auto signal = std::make_shared<StopSignal>(brain.runtime.executor());
    auto replaced = brain.cloud->remote_requests.with(
        [&](std::map<std::string, std::shared_ptr<StopSignal>>& table) { return std::exchange(table[id], signal); });
    (void)replaced;  // let go unraised, after the lock
    return signal;
}

void remote_request_cancel(Brain& brain, const std::string& id) {
    auto taken = brain.cloud->remote_requests.with([&](std::map<std::string, std::shared_ptr<StopSignal>>& table) {
        std::shared_ptr<StopSignal> signal;
        if (auto it = table.find(id); it != table.end()) {
            signal = std::move(it->second);
            table.erase(it);
        }
        return signal;
    });
    if (taken) taken->fire();
}

void remote_request_end(Brain& brain, const std::string& id, const std::shared_ptr<StopSignal>& mine) {
    brain.cloud->remote_requests.with([&](std::map<std::string, std::shared_ptr<StopSignal>>& table) {
        // A newer request under the same id keeps its own entry.
        if (auto it = table.find(id); it != table.end() && it->second == mine) table.erase(it);
    });
}

void remote_reply(CloudOutbox& outbox, const DeviceToServer& message) { (void)cloud_outbox_send(outbox, message); }

void remote_error(CloudOutbox& outbox, const Uuid& id, std::string_view code, std::string_view message) {
    remote_reply(outbox, ErrorReply{id, std::string(code), std::string(message)});
}

Task<void> remote_reply_in_turn(std::shared_ptr<CloudOutbox> outbox, DeviceToServer message) {
    std::string text = device_message_to_text(message);
    message = Pong{};  // only the text is held while it waits
    (void)co_await outbox->send(std::move(text));
}

Task<void> remote_exec(std::shared_ptr<Brain> brain, std::shared_ptr<CloudOutbox> outbox,
                       std::shared_ptr<ConnectionTables> tables, Exec exec) {
    const std::string id = uuid_text(exec.id);
    const bool risky = is_risky(exec.command);
    const RemoteGate gate = remote_gate(load_settings(*brain->app.store), risky);
    if (gate == RemoteGate::refuse) {
        remote_error(*outbox, exec.id, "not_approved", kSystemControlOffRemoteText);
        co_return;
    }
    const Uuid request = exec.id;
    CommandOutcome outcome;
    // A NUL would cut the command short of what the person was shown.
    if (exec.command.find('\0') != std::string::npos) {
        outcome = failed_command(std::string(kNulInCommandText));
    } else if (exec.cwd.find('\0') != std::string::npos) {
        outcome = failed_command(std::string(kNulInFolderText));
    } else {
        // In the table from before the question, so a cancel also takes back an open question.
        RequestEntry entry(*brain, id);
        auto work = approve_and_run(brain, outbox, std::move(exec), gate == RemoteGate::ask, risky);
        auto cancelled = entry.signal().wait();
        auto end = co_await (std::move(work) || std::move(cancelled));
        if (end.index() == 1) {
            outcome = CommandOutcome{-1, std::string(), std::string(kCommandCancelledText), false};
        } else if (std::get<0>(end).refused) {
            remote_error(*outbox, request, "not_approved", kCommandRefusedText);
            co_return;
        } else {
            outcome = std::move(std::get<0>(end).outcome);
        }
    }
    {
        auto held = co_await tables->finished.lock.lock();
        tables->finished.keep(id, outcome);
    }
    DeviceToServer result = CommandResult{request, std::move(outcome)};
    co_await remote_reply_in_turn(std::move(outbox), std::move(result));
}

}  // namespace velmora
