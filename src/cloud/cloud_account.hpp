#pragma once
// The link to the user's account cloud, one per program: the cloud session and its access
// token, the device link, the web console's links and the device connection kept while remote
// control is on. It is built before the brain (the brain's cloud models take its token) and
// attached to it once the brain exists; its tasks stop before the last store save.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brain/services.hpp"
#include "cloud/cloud_outbox.hpp"
#include "cloud/server_messages.hpp"
#include "cloud/share_hooks.hpp"
#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "providers/context.hpp"
#include "shell/pages/cloud_session.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace velmora {

struct AppState;
class Brain;
class HttpClient;

// The periods and limits of the cloud's calls and of the device connection; tests shorten them.
struct CloudTimings {
    std::chrono::milliseconds renew_limit{30000};       // one token renewal, from asking for the lock
    std::chrono::milliseconds link_start_limit{30000};  // the link request
    std::chrono::milliseconds poll_period{2500};        // between two polls of a link
    std::chrono::milliseconds poll_limit{15000};        // one poll, never past the flow's deadline
    std::chrono::milliseconds call_limit{10000};        // the workspace and meeting calls
    std::chrono::milliseconds web_login_limit{8000};
    std::chrono::milliseconds connect_limit{30000};     // the device socket's connect and handshake
    std::chrono::milliseconds heartbeat_period{20000};
    std::chrono::milliseconds idle_limit{90000};        // a device socket silent this long is dead
    double backoff_scale = 1.0;                         // reconnect delays are multiplied by it
    // A connection up this long counts as working, and the next reconnect waits the shortest
    // time again; so does one the cloud has said something on.
    std::chrono::milliseconds steady_after{30000};
    size_t outbox_bound = kCloudOutboxBound;            // of a connection's outgoing queue
    std::chrono::milliseconds reapply_period{30000};    // of the remote-control switch
    std::string ca_file;                                // test builds: the authority of a wss fake
};

// A link flow that ended here without a link, and the sentence its polls answer with.
struct LinkRefusal {
    std::string poll_token;
    std::string text;
};

class CloudAccount final : public CloudSession,
                           public RemoteControl,
                           public CloudLink,
                           public std::enable_shared_from_this<CloudAccount> {
public:
    CloudAccount(AppState& app, Runtime& runtime, std::shared_ptr<HttpClient> http, CloudTimings timings = {});
    ~CloudAccount() override;

    // The brain whose link state this account keeps; set once, right after the brain is made.
    void attach(std::weak_ptr<Brain> brain);
    // The brain once its start-up has done its work, else none ("The brain is not ready yet.").
    std::shared_ptr<Brain> ready_brain() const;

    // A valid access token of the stored session, renewed when it has a minute or less left,
    // or the sentence saying what to do. Any number of callers at once cause one renewal; a
    // caller that gives up (its wait cancelled) lets the next one renew.
    Task<Result<std::string>> access_token();
    // The same as the brain's model calls, the price list and the memory take it.
    CloudTokenFn token_fn();

    // CloudSession: the base of the next call, and the one-time web login of a console page.
    std::string cloud_base_url() override;
    Task<Result<std::string>> cloud_web_login_url(std::string base, std::string path) override;

    // RemoteControl: keeps the device connection open exactly while remote control is "on" and
    // a session is stored; the bridge switch, the approval scope and the re-apply loop of
    // cloud/cloud_switches.
    Task<void> sync_remote_control(std::shared_ptr<Brain> brain) override;
    void apply_bridge_setting(Brain& brain) override;
    void apply_remote_approval_scope(Brain& brain) override;
    Task<void> reapply_link_settings_loop(std::shared_ptr<Brain> brain,
                                          std::chrono::steady_clock::duration period) override;
    // CloudLink: polls a device link until it is decided or its deadline passes; takes up the
    // stored one at start.
    Task<void> device_link_poll_task(std::shared_ptr<Brain> brain, std::string poll_token,
                                     uint64_t expires_at_ms) override;
    void resume_link_flow(Brain& brain) override;

    // Cancels every task of the account and waits for them at most `deadline`.
    void stop(std::chrono::steady_clock::duration deadline);

    AppState& app;
    Runtime& runtime;
    const std::shared_ptr<HttpClient> http;
    CloudTimings timings;  // fixed before the first call; tests may change it until then
    CloudShareHooks shares;  // filled by the set-up before the brain starts
    // What the device connection does with each message from the cloud, in a task of its own;
    // a test may put a stand-in here before the first connection.
    ServerMessageHandler handle_message = handle_server_message;
    AsyncMutex renewal;      // held from the moment a renewal is needed until it is stored or failed
    // The last flow refused here (an answer past its bounds, a poll address that is not https).
    Locked<std::optional<LinkRefusal>> link_refusal;
    TaskGroup tasks;         // the connection, its companions, the reconnects, the link pollers

private:
    Locked<std::weak_ptr<Brain>> brain_;
};

}  // namespace velmora
