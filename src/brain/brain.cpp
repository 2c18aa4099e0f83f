#include "brain/brain.hpp"

#include <algorithm>

#include "brain/brain_store.hpp"
#include "brain/cloud_prices.hpp"
#include "brain/confirmations.hpp"
#include "brain/events.hpp"
#include "brain/memory/knowledge.hpp"
#include "brain/turn/prompts.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/link_state.hpp"
#include "platform/log.hpp"
#include "shell/app_state.hpp"
#include "settings/settings.hpp"
#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "workflows/graphs/graph_run_request.hpp"

namespace velmora {

namespace {

void clear_run(RunState& s) {
    s.conversation.reset();
    s.agent.reset();
    s.cancel.reset();
    s.busy = false;
    s.stop = false;
    s.prices.reset();
    s.delegated_cost_euro = 0;
    s.saved_graphs.clear();
}

// The answer goes to its waiter only after the event, so the page learns of it first. A question
// whose own "confirm" is not out yet is announced by its asker instead.
void announce_and_answer(Brain& brain, TakenConfirmation taken, bool approved, bool always) {
    if (taken.announce) emit_confirm_resolved(brain, taken.id, approved);
    answer_confirmation(taken.confirmation.answer, approved, always);
}

}  // namespace

// --- PendingConfirmations ------------------------------------------------------------------

std::optional<PendingConfirmation> PendingConfirmations::insert(std::string id, PendingConfirmation confirmation) {
    for (auto& [key, value] : entries_) {
        if (key == id) return std::exchange(value, std::move(confirmation));
    }
    entries_.emplace_back(std::move(id), std::move(confirmation));
    return std::nullopt;
}

std::optional<TakenConfirmation> PendingConfirmations::take(std::string_view id, bool approved) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
    if (it == entries_.end()) return std::nullopt;
    const bool announce = it->second.announced;
    TakenConfirmation out{std::move(it->first), std::move(it->second), announce};
    if (!announce) early_answers_.emplace_back(out.id, approved);
    entries_.erase(it);
    return out;
}

std::vector<TakenConfirmation> PendingConfirmations::take_all(bool approved) {
    std::vector<TakenConfirmation> out;
    out.reserve(entries_.size());
    for (auto& [id, c] : entries_) {
        const bool announce = c.announced;
        if (!announce) early_answers_.emplace_back(id, approved);
        out.push_back(TakenConfirmation{std::move(id), std::move(c), announce});
    }
    entries_.clear();
    return out;
}

std::optional<bool> PendingConfirmations::mark_announced(std::string_view id) {
    for (auto& [key, value] : entries_) {
        if (key != id) continue;
        value.announced = true;
        return std::nullopt;
    }
    const auto it =
        std::find_if(early_answers_.begin(), early_answers_.end(), [&](const auto& e) { return e.first == id; });
    if (it == early_answers_.end()) return false;  // replaced under the same id: refused
    const bool approved = it->second;
    early_answers_.erase(it);
    return approved;
}

std::optional<PendingConfirmationInfo> PendingConfirmations::next(size_t& cursor) const {
    if (cursor >= entries_.size()) return std::nullopt;
    const auto& [id, c] = entries_[cursor++];
    PendingConfirmationInfo info;
    info.id = id;
    if (const Json* action = json_member(c.request, "action"))
        if (const Json* name = json_member(*action, "name")) info.tool = value_to_string_or_empty(*name);
    info.site = json_string_member(c.request, "host").value_or("");
    info.origin = c.origin;
    return info;
}

std::vector<PendingConfirmationInfo> PendingConfirmations::list() const {
    std::vector<PendingConfirmationInfo> out;
    out.reserve(entries_.size());
    size_t cursor = 0;
    while (auto info = next(cursor)) out.push_back(std::move(*info));
    return out;
}

std::vector<Json> PendingConfirmations::announced_requests() const {
    std::vector<Json> out;
    for (const auto& [id, c] : entries_)
        if (c.announced) out.push_back(c.request);
    return out;
}

// --- Brain ---------------------------------------------------------------------------------

namespace {

// The sign-in records live in the "local" area; a renewed one is announced like the pages' own
// writes. Called while the brain is being built: the functions use it only later.
std::shared_ptr<SignIns> store_sign_ins(Brain& brain, Runtime& runtime) {
    SignInRecords records;
    records.load = [&brain](std::string_view key) { return brain.app.store->store_get(key); };
    records.save = [&brain](std::string_view key, Json value) { store_set(brain, key, std::move(value)); };
    records.save_if_refresh = [&brain](std::string_view key, const Json& refresh, Json value) {
        return store_set_if_member(brain, key, "refresh", refresh, std::move(value));
    };
    return std::make_shared<SignIns>(runtime.executor(), std::move(records));
}

// Without a session the cloud models' calls fail at the token; the address is then the built-in one.
CloudTokenBaseFn cloud_token_base_fn(const Store& store) {
    return [&store] { return cloud_token_base(store).value_or(std::string(kBuiltinCloudBaseUrl)); };
}

}  // namespace

Brain::Brain(AppState& app, Runtime& runtime, BrainServices services, std::shared_ptr<HttpClient> http,
             ProviderEndpoints endpoints, ProviderTimings timings, CloudTokenFn cloud_token)
    : app(app),
      runtime(runtime),
      http(std::move(http)),
      services(std::move(services)),
      providers(this->http, std::move(endpoints), std::move(timings), std::move(cloud_token),
                store_sign_ins(*this, runtime), cloud_token_base_fn(*app.store)),
      memory(std::make_unique<Memory>(*app.store, providers)),
      port(runtime.executor()),
      pending_graph_run(std::make_unique<Locked<std::optional<PendingGraphRun>>>()),
      cloud_link(std::make_unique<Locked<CloudLinkState>>()),
      cloud(std::make_unique<CloudState>()),
      cloud_prices(std::make_unique<CloudPriceCache>()),
      prompts(std::make_unique<WorkspacePromptCache>()),
      tasks(runtime.executor(), "brain") {}

Brain::~Brain() = default;

void Brain::start_port_router(std::shared_ptr<PortQueue> queue) {
    if (!services.port_router) {
        queue->close();
        return;
    }
    tasks.spawn("the side panel's router", services.port_router(shared_from_this(), std::move(queue)));
}

// --- Run state -----------------------------------------------------------------------------

bool try_begin_busy(Brain& brain) {
    return brain.run_state.with([](RunState& s) {
        if (s.busy) return false;
        clear_run(s);
        s.busy = true;
        return true;
    });
}

void set_run_identity(Brain& brain, std::optional<std::string> conversation, std::optional<std::string> agent,
                      std::shared_ptr<StopSignal> cancel) {
    const bool stopping = brain.run_state.with([&](RunState& s) {
        if (!s.busy) return false;
        s.conversation = std::move(conversation);
        s.agent = std::move(agent);
        s.cancel = cancel;
        return s.stop;
    });
    if (stopping && cancel) cancel->fire();
}

void set_run_agent(Brain& brain, std::optional<std::string> agent) {
    brain.run_state.with([&](RunState& s) {
        if (s.busy) s.agent = std::move(agent);
    });
}

void set_run_prices(Brain& brain, std::optional<CloudPriceTable> prices) {
    brain.run_state.with([&](RunState& s) {
        if (s.busy) s.prices = std::move(prices);
    });
}

std::optional<CloudPriceTable> run_prices(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.prices; });
}

void add_delegated_cost(Brain& brain, double euro) {
    if (!(euro > 0)) return;
    brain.run_state.with([&](RunState& s) {
        if (s.busy) s.delegated_cost_euro += euro;
    });
}

double take_delegated_cost(Brain& brain) {
    return brain.run_state.with([](RunState& s) { return std::exchange(s.delegated_cost_euro, 0.0); });
}

void set_run_conversation(Brain& brain, std::optional<std::string> conversation) {
    brain.run_state.with([&](RunState& s) {
        if (s.busy) s.conversation = std::move(conversation);
    });
}

void end_run(Brain& brain) {
    // Dropped outside the lock: the last reference to a signal may go with it.
    std::shared_ptr<StopSignal> cancel = brain.run_state.with([](RunState& s) {
        auto c = std::move(s.cancel);
        clear_run(s);
        return c;
    });
    cancel.reset();
    emit_brain_event(brain, Json{{"type", "running"}, {"value", false}});
}

bool agent_is_busy(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.busy; });
}

bool stop_requested(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.stop; });
}

std::shared_ptr<StopSignal> run_cancel(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.cancel; });
}

void note_graph_saved(Brain& brain, std::string graph_id) {
    brain.run_state.with([&](RunState& s) {
        if (s.busy) s.saved_graphs.push_back(std::move(graph_id));
    });
}

bool graph_saved_in_run(const Brain& brain, std::string_view graph_id) {
    return brain.run_state.with([&](const RunState& s) {
        return std::find(s.saved_graphs.begin(), s.saved_graphs.end(), graph_id) != s.saved_graphs.end();
    });
}

std::optional<std::string> run_conversation(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.conversation; });
}

std::optional<std::string> run_agent(const Brain& brain) {
    return brain.run_state.with([](const RunState& s) { return s.agent; });
}

void request_stop(Brain& brain) {
    // A stop with nothing running must not linger: it would refuse the next confirmation, remote
    // approval or share consent without the user ever being asked.
    std::shared_ptr<StopSignal> cancel = brain.run_state.with([](RunState& s) -> std::shared_ptr<StopSignal> {
        if (!s.busy) return nullptr;
        s.stop = true;
        return s.cancel;
    });
    if (cancel) cancel->fire();

    auto pending = brain.confirmations.with([](PendingConfirmations& c) { return c.take_all(false); });
    for (auto& taken : pending) announce_and_answer(brain, std::move(taken), false, false);
}

void emit_confirm_resolved(Brain& brain, const std::string& id, bool approved) {
    Json event = Json::object();
    event["type"] = "confirm_resolved";
    event["id"] = id;
    event["approved"] = approved;
    emit_brain_event(brain, std::move(event));
}

void emit_busy_notice(Brain& brain) {
    emit_brain_event(brain, Json{{"type", "info"}, {"text", std::string(kBusyText)}});
}

// --- Pending confirmations -----------------------------------------------------------------

std::vector<PendingConfirmationInfo> pending_confirmation_list(const Brain& brain) {
    return brain.confirmations.with([](const PendingConfirmations& c) { return c.list(); });
}

void resolve_confirmation(Brain& brain, std::string_view id, bool approved, bool always) {
    auto taken = brain.confirmations.with([&](PendingConfirmations& c) { return c.take(id, approved); });
    if (!taken) return;
    announce_and_answer(brain, std::move(*taken), approved, always);
}

// --- Ready flag ----------------------------------------------------------------------------

void set_brain_ready(Brain& brain) { brain.ready.store(true); }

bool brain_ready(const Brain& brain) { return brain.ready.load(); }

Task<void> wait_until_ready(std::shared_ptr<Brain> brain, std::chrono::steady_clock::duration poll) {
    while (!brain_ready(*brain)) co_await sleep_for(poll);
}

}  // namespace velmora
