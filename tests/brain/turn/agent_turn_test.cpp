#include "brain/turn/agent_turn.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "brain/turn/subagents.hpp"
#include "cloud/cloud_state.hpp"
#include "tools/agent/memory_tools.hpp"
#include "platform/net/http_client.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

Json parse(const char* text) { return parse_json(text).value(); }

// The agent's hands for these tests: named tool bodies that run in the caller's task, and the
// calls they saw. The permission road is the tool runner's and has tests of its own.
class ScriptedTools : public AgentTools {
public:
    using Body = std::function<Task<std::string>(std::shared_ptr<Brain>, const ToolCall&)>;

    void add(std::string name, Body body) {
        std::lock_guard lock(mutex_);
        bodies_[std::move(name)] = std::move(body);
    }
    std::vector<ToolCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<RuleAgent> agents() const {
        std::lock_guard lock(mutex_);
        return agents_;
    }

    Json tool_definitions(Brain&, const PermissionRules&, bool) override {
        Json out = Json::array();
        std::lock_guard lock(mutex_);
        for (const auto& [name, body] : bodies_)
            out.push_back({{"name", name}, {"description", "A test tool."}, {"parameters", {{"type", "object"}}}});
        return out;
    }

    Task<ToolResult> run_tool_call(std::shared_ptr<Brain> brain, ToolCall call, Json, RuleAgent agent,
                                   bool) override {
        Body body;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            agents_.push_back(agent);
            if (auto it = bodies_.find(call.name); it != bodies_.end()) body = it->second;
        }
        std::string text = "Unknown tool: " + call.name;
        if (body) text = co_await body(brain, call);
        co_return ToolResult{call.id, call.name, std::move(text), std::nullopt};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Body> bodies_;
    std::vector<ToolCall> calls_;
    std::vector<RuleAgent> agents_;
};

Json text_chunk(const char* text) { return {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}; }

Json tool_chunk(const char* id, const char* name, const char* args) {
    return {{"choices", Json::array({{{"delta",
                                       {{"tool_calls", Json::array({{{"index", 0},
                                                                     {"id", id},
                                                                     {"function", {{"name", name}, {"arguments", args}}}}})}}}}})}};
}

Json two_tool_chunk() {
    return parse(R"({"choices":[{"delta":{"tool_calls":[
        {"index":0,"id":"c1","function":{"name":"block","arguments":"{}"}},
        {"index":1,"id":"c2","function":{"name":"echo","arguments":"{}"}}]}}]})");
}

Json chat_reply(const char* text) {
    return {{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

Json chat_tool_reply(const char* name) {
    Json call{{"id", "t1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
    return {{"choices", Json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}}}})}};
}

class AgentTurn : public testing::BrainFixture {
protected:
    AgentTurn() {
        turn_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        tools->add("echo", [](std::shared_ptr<Brain>, const ToolCall& call) -> Task<std::string> {
            co_return "echoed " + dump_json(call.args);
        });
        // A conversation with a title of its own, so no title call reaches the fake provider.
        write_local({{"conversations", Json::array({{{"id", "c_test"}, {"title", "Test chat"}}})},
                     {"activeConversationId", "c_test"},
                     {"settings", custom_settings()}});
    }

    ~AgentTurn() override { testing::settle_brain(turn_brain); }

    Json custom_settings(Json extra = Json::object()) {
        return testing::custom_provider_settings(fake.url("/v1/"), "test/model", extra);
    }

    BrainServices services_with_tools() {
        BrainServices s = services();
        s.tools = tools;
        return s;
    }

    void run_turn(std::string text, Json images = Json::array(), TurnOptions options = {}) {
        ASSERT_TRUE(try_begin_busy(*turn_brain));
        run_task(run_agent_loop(turn_brain, std::move(text), std::move(images), std::move(options)));
    }

    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        for (const Json& e : mirror->events()) out.push_back(json_string_member(e, "type").value_or("?"));
        return out;
    }
    std::vector<std::string> info_texts() const {
        std::vector<std::string> out;
        for (const Json& e : mirror->of_type("info")) out.push_back(json_string_member(e, "text").value_or(""));
        return out;
    }
    std::vector<std::string> stored_roles() const {
        std::vector<std::string> out;
        for (const Json& m : store->store_get("conv:c_test")) out.push_back(json_string_member(m, "role").value_or(""));
        return out;
    }

    testing::FakeProvider fake;
    std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
    std::shared_ptr<Brain> turn_brain =
        std::make_shared<Brain>(state, runtime, services_with_tools(), HttpClient::create().value(), endpoints());

private:
    ProviderEndpoints endpoints() const {
        ProviderEndpoints e;
        e.gemini_api = fake.url();
        return e;
    }
};

using Types = std::vector<std::string>;

TEST_F(AgentTurn, StreamedTextReplyGivesTheGoldenEventSequence) {
    fake.reply(FakeReply::sse_data({text_chunk("Hel"), text_chunk("lo")}));
    run_turn("Hi");
    EXPECT_EQ(event_types(), (Types{"running", "budget", "plan", "assistant_delta", "assistant_delta", "thinking_done",
                                    "assistant_done", "done", "turn_done", "running"}));
    const auto events = mirror->events();
    EXPECT_EQ(dump_json(events[0]), R"({"type":"running","value":true,"conv":"c_test"})");
    EXPECT_EQ(dump_json(events[1]), R"({"type":"budget","spentEuro":0.0,"budgetEuro":2.0,"conv":"c_test"})");
    EXPECT_EQ(dump_json(events[6]), R"({"type":"assistant_done","text":"Hello","conv":"c_test"})");
    EXPECT_EQ(dump_json(events.back()), R"({"type":"running","value":false})");
    EXPECT_EQ(stored_roles(), (Types{"user", "assistant"}));
    EXPECT_FALSE(agent_is_busy(*turn_brain));
    EXPECT_EQ(fake.requests().at(0).json()["stream"], true);
}

TEST_F(AgentTurn, NonStreamedReplyGoesOutWhole) {
    write_local({{"settings", custom_settings({{"stream", false}})}});
    fake.reply(FakeReply::json(200, chat_reply("All at once")));
    run_turn("Hi");
    EXPECT_EQ(event_types(), (Types{"running", "budget", "plan", "assistant", "done", "turn_done", "running"}));
    EXPECT_EQ(mirror->of_type("assistant").at(0)["text"], "All at once");
}

TEST_F(AgentTurn, AToolStepStoresUserAssistantToolAssistant) {
    fake.reply(FakeReply::sse_data({tool_chunk("call_1", "echo", R"({"x":1})")}));
    fake.reply(FakeReply::sse_data({text_chunk("Done.")}));
    run_turn("Use the tool");
    EXPECT_EQ(stored_roles(), (Types{"user", "assistant", "tool", "assistant"}));
    const Json stored = store->store_get("conv:c_test");
    EXPECT_EQ(dump_json(stored[2]),
              R"({"role":"tool","results":[{"id":"call_1","name":"echo","content":"echoed {\"x\":1}"}]})");
    ASSERT_EQ(tools->calls().size(), 1u);
    EXPECT_EQ(tools->agents().at(0).kind, RuleAgent::Kind::current_run);
    // The second request carries the tool result back to the model.
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_NE(dump_json(fake.requests().at(1).json()["messages"]).find("echoed"), std::string::npos);
}

// One event of a Gemini stream holding these parts.
Json gemini_event(Json parts) {
    return {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}}})}};
}

TEST_F(AgentTurn, GeminiSignaturesOfAStepComeBackOnTheirPartsInTheNextRequest) {
    write_local({{"settings",
                  {{"provider", "gemini"}, {"keys", {{"gemini", "g-key"}}}, {"models", {{"gemini", "gemini-3-pro"}}}}}});
    fake.reply(FakeReply::sse_data(
        {gemini_event(parse(R"([{"text": "Let me look", "thought": true}])")),
         gemini_event(parse(R"([{"text": "Looking.", "thoughtSignature": "sig-text"}])")),
         gemini_event(parse(R"([{"functionCall": {"name": "echo", "args": {"x": 1}}, "thoughtSignature": "sig-call"}])"))},
        {}, false));
    fake.reply(FakeReply::sse_data({gemini_event(parse(R"([{"text": "Done."}])"))}, {}, false));
    run_turn("Use the tool");

    EXPECT_EQ(stored_roles(), (Types{"user", "assistant", "tool", "assistant"}));
    const Json stored = store->store_get("conv:c_test");
    const std::string id = stored[1]["toolCalls"][0]["id"];
    EXPECT_EQ(id.substr(0, 3), "fc_");
    EXPECT_EQ(dump_json(stored[1]), R"({"role":"assistant","text":"Looking.","toolCalls":[{"id":")" + id +
                                        R"(","name":"echo","args":{"x":1},"thoughtSignature":"sig-call"}],)"
                                        R"("thoughtSignature":"sig-text"})");
    EXPECT_EQ(stored[2]["results"][0]["id"], id);
    EXPECT_EQ(mirror->of_type("thinking_delta").at(0)["text"], "Let me look");

    ASSERT_EQ(fake.request_count(), 2u);
    for (const auto& r : fake.requests())
        EXPECT_EQ(r.target, "/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse");
    const Json next = fake.requests().at(1).json();
    EXPECT_EQ(dump_json(next["contents"]),
              R"([{"role":"user","parts":[{"text":"Use the tool"}]},)"
              R"({"role":"model","parts":[{"text":"Looking.","thoughtSignature":"sig-text"},)"
              R"({"functionCall":{"name":"echo","args":{"x":1}},"thoughtSignature":"sig-call"}]},)"
              R"({"role":"user","parts":[{"functionResponse":{"name":"echo","response":{"result":"echoed {\"x\":1}"}}}]}])");
}

TEST_F(AgentTurn, AStreamThatFailsAfterTextIsTakenBackAndAskedAgainWhole) {
    fake.reply(FakeReply::sse_data({text_chunk("Half"), parse(R"({"error":{"message":"Provider returned error"}})")}));
    fake.reply(FakeReply::json(200, chat_reply("The whole answer")));
    run_turn("Hi");
    EXPECT_EQ(event_types(), (Types{"running", "budget", "plan", "assistant_delta", "assistant_delta_cancel", "assistant",
                                    "done", "turn_done", "running"}));
    EXPECT_EQ(mirror->of_type("assistant").at(0)["text"], "The whole answer");
    EXPECT_EQ(fake.requests().at(1).json().contains("stream"), false);
}

TEST_F(AgentTurn, AToolCallWhoseArgumentsWereCutOffIsNeverRun) {
    fake.reply(FakeReply::sse_data({tool_chunk("call_1", "echo", R"({"x":)")}));
    fake.reply(FakeReply::sse_data({text_chunk("Retrying later.")}));
    run_turn("Hi");
    EXPECT_TRUE(tools->calls().empty());
    const Json stored = store->store_get("conv:c_test");
    EXPECT_EQ(stored[2]["results"][0]["content"], "The arguments of this call were cut off; call it again.");
}

TEST_F(AgentTurn, StopDuringABlockedToolAnswersTheRestAndEndsTheTurn) {
    std::atomic<bool> started{false};
    tools->add("block", [&started](std::shared_ptr<Brain> b, const ToolCall&) -> Task<std::string> {
        started = true;
        while (!stop_requested(*b)) co_await sleep_for(5ms);
        co_return "interrupted";
    });
    fake.reply(FakeReply::sse_data({two_tool_chunk()}));
    std::thread stopper([&] {
        while (!started) std::this_thread::sleep_for(1ms);
        request_stop(*turn_brain);
    });
    run_turn("Do two things");
    stopper.join();

    const Json results = store->store_get("conv:c_test")[2]["results"];
    EXPECT_EQ(results[0]["content"], "interrupted");
    EXPECT_EQ(results[1]["content"], "Stopped by the user.");
    EXPECT_EQ(tools->calls().size(), 1u);
    EXPECT_EQ(info_texts(), (Types{"Stopped."}));
    const Types types = event_types();
    EXPECT_EQ(Types(types.end() - 3, types.end()), (Types{"info", "turn_done", "running"}));
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(AgentTurn, StepCapWithAnUnfinishedPlanOffersALongTask) {
    write_local({{"settings", custom_settings({{"maxSteps", 1}})}});
    tools->add("plan_it", [](std::shared_ptr<Brain> b, const ToolCall&) -> Task<std::string> {
        b->app.store->store_write_area("local", {{"plan:c_test", parse(R"([{"text":"a","status":"done"},
                                                                          {"text":"b","status":"todo"}])")}});
        co_return "planned";
    });
    fake.reply(FakeReply::sse_data({tool_chunk("c1", "plan_it", "{}")}));
    run_turn("  Build the whole site  ");
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(info_texts(), (Types{"Reached the step limit (1 actions). Type \"continue\" to keep going, or raise the "
                                   "limit in Settings → Behavior."}));
    const auto offers = mirror->of_type("longtask_offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(dump_json(offers[0]),
              R"({"type":"longtask_offer","reason":"step_cap","goal":"Build the whole site","conv":"c_test"})");
    EXPECT_EQ(dump_json(store->store_get("longtaskOffer:c_test")), R"({"goal":"Build the whole site","reason":"step_cap"})");
}

TEST_F(AgentTurn, WhatSubAgentsSpendCountsAgainstTheBudget) {
    write_local({{"settings", custom_settings({{"taskBudgetEuro", 0.05}})}});
    tools->add("delegate", [](std::shared_ptr<Brain> b, const ToolCall&) -> Task<std::string> {
        add_delegated_cost(*b, 0.06);
        co_return "delegated";
    });
    fake.reply(FakeReply::sse_data({tool_chunk("c1", "delegate", "{}")}));
    run_turn("Delegate it");
    EXPECT_EQ(fake.request_count(), 1u);
    const auto budgets = mirror->of_type("budget");
    ASSERT_EQ(budgets.size(), 2u);
    EXPECT_EQ(budgets[1]["spentEuro"], 0.06);
    EXPECT_EQ(info_texts(), (Types{"Task budget reached (€0.06 of €0.05). Stopped before the next step — raise the "
                                   "budget in Settings → Behavior to continue."}));
}

TEST_F(AgentTurn, SignInRefusalsFreeTheBrainAndStoreNothing) {
    const struct {
        Json settings;
        const char* text;
    } cases[] = {
        {{{"provider", "cloud"}}, "Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models."},
        {{{"provider", "openai"}, {"openaiAuth", "chatgpt"}},
         "Not signed in to ChatGPT. Open Settings (gear icon) → Providers and sign in with ChatGPT."},
        {{{"provider", "gemini"}, {"geminiAuth", "google"}},
         "Not signed in to Google. Open Settings (gear icon) → Providers and sign in with Google."},
        {{{"provider", "custom"}, {"custom", {{"apiKey", "k"}}}},
         "No API key or base URL set for the custom provider. Open Settings (gear icon) and configure your endpoint."},
        {{{"provider", "claude"}}, "No API key set for Claude (Anthropic). Open Settings (gear icon) and add your key."},
    };
    for (const auto& c : cases) {
        mirror->clear();
        write_local({{"settings", c.settings}});
        run_turn("Hi");
        EXPECT_FALSE(agent_is_busy(*turn_brain)) << c.text;
        EXPECT_EQ(event_types().back(), "running") << c.text;
        EXPECT_EQ(mirror->of_type("running").size(), 1u) << "no running:true before a refusal: " << c.text;
        EXPECT_NE(dump_json(mirror->events()).find(c.text), std::string::npos) << dump_json(mirror->events());
        EXPECT_TRUE(store->store_get("conv:c_test").is_null()) << c.text;
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AgentTurn, ABlankMessageWithoutPicturesStartsNothing) {
    EXPECT_EQ(start_agent_turn(turn_brain, "  \n", Json::array({{{"mediaType", "image/gif"}, {"data", "R0lG"}}}), {}),
              TurnStart::nothing_to_send);
    EXPECT_FALSE(agent_is_busy(*turn_brain));
    ASSERT_TRUE(try_begin_busy(*turn_brain));
    EXPECT_EQ(start_agent_turn(turn_brain, "Hi", Json::array(), {}), TurnStart::busy);
    end_run(*turn_brain);
}

TEST_F(AgentTurn, DeletingTheConversationDuringAToolKeepsItDeleted) {
    tools->add("slow", [](std::shared_ptr<Brain> b, const ToolCall&) -> Task<std::string> {
        b->app.store->store_write_area("local", {{"conversations", Json::array()}});
        b->app.store->store_remove_items("local", {"conv:c_test"});
        co_return "done";
    });
    fake.reply(FakeReply::sse_data({tool_chunk("c1", "slow", "{}")}));
    fake.reply(FakeReply::sse_data({text_chunk("Finished.")}));
    run_turn("Hi");
    EXPECT_FALSE(store->store_read("conv:c_test").has_value());
}

TEST_F(AgentTurn, SavedNotesThatMatchAreRecalledIntoTheSystemPrompt) {
    const Json settings = custom_settings({{"ragEnabled", true}, {"ragAutoRetrieve", true}});
    write_local({{"settings", settings}});
    const std::string saved = run_task(save_to_memory_tool(*turn_brain->memory, "The office wifi password is hunter2",
                                                           std::string("Wifi"), resolve_settings(settings)));
    ASSERT_EQ(saved.rfind("Saved 1 snippet", 0), 0u) << saved;
    fake.reply(FakeReply::sse_data({text_chunk("It is hunter2.")}));
    run_turn("What is the wifi password?");
    EXPECT_NE(std::find(info_texts().begin(), info_texts().end(), "🧠 Recalled 1 saved note(s)."), info_texts().end());
    // The chat request (the query's embedding may go first).
    std::string system;
    for (const auto& request : fake.requests())
        if (const Json body = request.json(); body.contains("messages")) system = body["messages"][0]["content"];
    EXPECT_NE(system.find("Relevant saved knowledge from the user's memory (may help; ignore if irrelevant):\n"),
              std::string::npos);
    EXPECT_NE(system.find("hunter2"), std::string::npos);
}

TEST(ImagePart, KeepsOnlyKnownPicturesAndTheirPayload) {
    const struct {
        Json in;
        const char* out;  // nullptr: dropped
    } cases[] = {
        {{{"mediaType", "image/gif"}, {"data", "R0lG"}}, nullptr},
        {{{"mediaType", "image/PNG"}, {"data", "iVBO"}}, nullptr},
        {{{"mediaType", "image/png"}, {"data", ""}}, nullptr},
        {{{"mediaType", "image/png"}, {"data", "data:image/png;base64,iVBO"}}, R"({"mediaType":"image/png","data":"iVBO"})"},
        {{{"mediaType", "image/jpeg"}, {"data", "data:;base64,/9j/"}},
         R"({"mediaType":"image/jpeg","data":"data:;base64,/9j/"})"},
        {{{"mediaType", "image/webp"}, {"data", "data:image/webp;charset=x;base64,UklG"}},
         R"({"mediaType":"image/webp","data":"data:image/webp;charset=x;base64,UklG"})"},
        {{{"mediaType", "image/webp"}, {"data", "UklG"}}, R"({"mediaType":"image/webp","data":"UklG"})"},
    };
    for (const auto& c : cases) {
        const auto got = image_part(c.in);
        if (!c.out) EXPECT_FALSE(got) << dump_json(c.in);
        else EXPECT_EQ(got ? dump_json(*got) : "none", c.out);
    }
}

TEST(FallbackReason, FirstMatchingRowWins) {
    const std::pair<const char*, const char*> cases[] = {
        {"429 Too Many Requests — limit: 0 for this model", " (free-tier quota used up for that model)"},
        {"429 Too Many Requests — slow down", " (rate-limited)"},
        {"You hit a rate limit", " (rate-limited)"},
        {"404 Not Found", " (model not found for your key)"},
        {"503 Service Unavailable", " (provider temporarily overloaded)"},
        {"The provider did not respond", " (provider temporarily overloaded)"},
        {"Something else", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fallback_reason(in), out) << in;
}

// ---- sub-agents -------------------------------------------------------------------------------

class Subagents : public AgentTurn {};

TEST_F(Subagents, TheParallelPhaseNeverRunsMoreThanFourAtOnce) {
    std::atomic<int> in_flight{0}, peak{0}, runs{0};
    tools->add("get_tasks", [&](std::shared_ptr<Brain>, const ToolCall&) -> Task<std::string> {
        const int now = ++in_flight;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        co_await sleep_for(150ms);
        --in_flight;
        co_return "no tasks";
    });
    // Every model call asks for the tool; with a step limit of 1 each sub-agent makes one call.
    fake.always(FakeReply::json(200, chat_tool_reply("get_tasks")));
    Json tasks = Json::array();
    for (int i = 0; i < 6; ++i) tasks.push_back({{"title", "T" + std::to_string(i)}, {"instructions", "Look"}, {"agent", "reason"}});
    ASSERT_TRUE(try_begin_busy(*turn_brain));
    const std::string out = run_task(run_spawn_subagents(
        turn_brain, Json{{"tasks", tasks}}, resolve_settings(custom_settings({{"maxSubagents", 5}, {"maxSteps", 1}}))));
    end_run(*turn_brain);
    EXPECT_EQ(runs.load(), 5);
    EXPECT_EQ(peak.load(), 4);
    EXPECT_EQ(out.rfind("Sub-agent results:", 0), 0u) << out;
    EXPECT_NE(out.find("## T4 — agent: "), std::string::npos) << out;
    EXPECT_EQ(out.find("## T5"), std::string::npos) << out;
    EXPECT_NE(out.find("(Stopped at this agent's 1-step limit before finishing.)"), std::string::npos) << out;
    for (const RuleAgent& a : tools->agents()) EXPECT_EQ(a.kind, RuleAgent::Kind::named);
}

TEST_F(Subagents, AChainPassesEachResultOnAndNamesUnknownAgents) {
    fake.reply(FakeReply::json(200, chat_reply("first result")));
    fake.reply(FakeReply::json(200, chat_reply("second result")));
    Json chain = parse(R"([{"title":"","instructions":"Start {previous}"},
                           {"title":"Next","instructions":"Use {previous} and {previous}","agent":"build"}])");
    const std::string out = run_task(
        run_spawn_subagents(turn_brain, Json{{"chain", chain}, {"tasks", chain}}, resolve_settings(custom_settings())));
    EXPECT_EQ(out,
              "Sub-agent results (chain):\n\n## Step 1\nfirst result\n\n## Next\nsecond result\n(Note: no agent named "
              "\"build\" can take subtasks — this ran as the default sub-agent.)");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string second = dump_json(sent[1].json()["messages"]);
    EXPECT_NE(second.find("Use first result and first result"), std::string::npos) << second;
    EXPECT_NE(dump_json(sent[0].json()["messages"]).find("\"Start \""), std::string::npos);
}

TEST_F(Subagents, TheOutcomeSaysWhenAModelCallEndedTheRun) {
    fake.reply(FakeReply::json(200, chat_reply("a plain answer")));
    fake.reply(FakeReply::json(400, {{"error", {{"message", "bad request"}}}}));
    const Json settings = resolve_settings(custom_settings());
    const SubagentOutcome answered = run_task(subagent_turn_loop(turn_brain, SubagentInput{"Do it", {}, {}, settings, {}}));
    EXPECT_EQ(answered.text, "a plain answer");
    EXPECT_FALSE(answered.modelCallFailed);
    const SubagentOutcome failed = run_task(subagent_turn_loop(turn_brain, SubagentInput{"Do it", {}, {}, settings, {}}));
    EXPECT_EQ(failed.text.rfind("(Sub-agent error: ", 0), 0u) << failed.text;
    EXPECT_TRUE(failed.modelCallFailed);
    EXPECT_EQ(failed.steps, 0u);
}

TEST_F(Subagents, NothingUsableIsRefusedWithTheFixedText) {
    EXPECT_EQ(run_task(run_spawn_subagents(turn_brain, parse(R"([{"instructions":"   "}])"), resolve_settings(custom_settings()))),
              "No sub-agent tasks provided. Each task needs instructions (and a title).");
}

}  // namespace
}  // namespace velmora
