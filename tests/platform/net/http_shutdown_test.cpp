// The runtime shutting down while a request still waits on a server that never answers, in the
// program's order: the runtime first, the HTTP client after it. The client's network thread must
// end the request while the workers still run and touch nothing of the runtime afterwards. Each
// case runs in a child process, so a crash shows up as this test failing rather than as the
// whole test program going down.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/http_client.hpp"
#include "support/silent_server.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using testing::SilentServer;

struct Outcome {
    std::mutex mutex;
    std::string error;
};

// A request on a client the program shares between tasks.
Task<void> send_on(std::shared_ptr<HttpClient> client, std::string url, std::shared_ptr<Outcome> outcome) {
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    std::lock_guard lock(outcome->mutex);
    outcome->error = response ? "answered" : response.error();
}

// A request on a client of the task's own, which goes with the task's frame.
Task<void> send_on_own_client(std::string url, std::shared_ptr<Outcome> outcome) {
    auto client = HttpClient::create();
    if (!client) co_return;
    co_await send_on(*client, std::move(url), outcome);
}

enum class ClientOwner { shared, task };

// What the child process does: 0 when the request was ended before the runtime stopped.
int quit_with_a_request_in_flight(ClientOwner owner) {
    SilentServer silent;
    auto outcome = std::make_shared<Outcome>();
    auto runtime = std::make_unique<Runtime>(2, 1);
    std::shared_ptr<HttpClient> shared;
    if (owner == ClientOwner::shared) {
        auto client = HttpClient::create();
        if (!client) return 2;
        shared = *client;
        runtime->spawn(send_on(shared, silent.url("/silent"), outcome));
    } else {
        runtime->spawn(send_on_own_client(silent.url("/silent"), outcome));
    }
    if (!silent.wait_for_request()) return 3;
    runtime->shutdown();
    shared.reset();
    runtime.reset();
    std::lock_guard lock(outcome->mutex);
    // Woken before the workers stopped, or dropped unanswered with them: never answered.
    return outcome->error == "answered" ? 4 : 0;
}

TEST(HttpClientAtShutdown, ARequestInFlightEndsBeforeTheRuntimeGoesAndNothingTouchesItAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (ClientOwner owner : {ClientOwner::shared, ClientOwner::task}) {
        SCOPED_TRACE(owner == ClientOwner::shared ? "shared client" : "client of the task's own");
        EXPECT_EXIT(std::exit(quit_with_a_request_in_flight(owner)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace velmora
