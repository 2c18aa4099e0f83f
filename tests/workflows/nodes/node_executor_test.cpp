// One node at a time, as the run engine will call it: the logic and flow nodes' ports and
// outputs, the arguments the browser and tool nodes hand to the tool call road, credentials that
// reach a tool but never a model or the side panel, flow.wait and its stop, and the AI nodes
// against a fake provider on 127.0.0.1.
#include "workflows/nodes/node_executor.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/net/http_client.hpp"
#include "shell/store/store.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/script_helper.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

Json parse(const char* text) { return parse_json(text).value(); }

// The tool call road as a workflow node sees it: every call kept as it came, answered at once.
class RecordingTools : public AgentTools {
public:
    struct Call {
        ToolCall call;
        RuleAgent agent;
        bool emit_events = true;
    };

    Json tool_definitions(Brain&, const PermissionRules&, bool) override { return Json::array(); }
    Task<ToolResult> run_tool_call(std::shared_ptr<Brain>, ToolCall call, Json, RuleAgent agent, bool emit) override {
        ToolResult result{call.id, call.name, "ran " + call.name, std::nullopt};
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(call), std::move(agent), emit});
        co_return result;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

Json chat_reply(const char* text) {
    return {{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

class Executor : public testing::BrainFixture {
protected:
    Executor() {
        node_brain->cloud->cloud_mirror.with([&](std::shared_ptr<CloudMirror>& m) { m = mirror; });
        write_local({{"settings", settings()}});
        scope.input = parse(R"({"a":1})");
    }
    ~Executor() override {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (node_brain.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    Json settings(Json extra = Json::object()) {
        Json s{{"provider", "custom"},
               {"custom", {{"baseUrl", fake.url("/v1/")}, {"apiKey", "k"}}},
               {"models", {{"custom", "test/model"}}}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    Task<Result<NodeOutcome>> execute(const Json& node) {
        return execute_node(node_brain, node, scope, load_agents_config(*store), NodeServices{scripts, nullptr, poll});
    }
    Result<NodeOutcome> run(const Json& node) { return run_task(execute(node)); }

    // "ports=[…] output=…" or "error: …"
    std::string outcome(const Json& node) {
        const auto got = run(node);
        if (!got) return "error: " + got.error();
        Json ports = Json::array();
        for (const auto& p : got->ports) ports.push_back(p);
        return "ports=" + dump_json(ports) + " output=" + dump_json(got->output);
    }

    BrainServices services_with_tools() {
        BrainServices s = services();
        s.tools = tools;
        return s;
    }

    testing::FakeProvider fake;
    std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
    std::shared_ptr<Brain> node_brain =
        std::make_shared<Brain>(state, runtime, services_with_tools(), HttpClient::create().value());
    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, testing::script_helper_program()};
    std::chrono::milliseconds poll{200};
    ExpressionScope scope;
};

TEST_F(Executor, NodesGiveTheirPortsAndOutputsOrTheirErrors) {
    struct Case { const char* input; const char* node; const char* want; };
    for (auto [input, node, want] : std::initializer_list<Case>{
             {"null", R"({})", "error: Unknown node type: undefined"},
             {"null", R"({"type":5})", "error: Unknown node type: 5"},
             {"null", R"({"type":"flow.forEach"})", "error: Unknown node type: flow.forEach"},
             {"null", R"({"type":"trigger.manual"})", R"(ports=["out"] output={})"},
             {R"({"a":1})", R"({"type":"note","params":"ignored"})", R"(ports=["out"] output={"a":1})"},
             {"[1]", R"({"type":"flow.merge"})", R"(ports=["out"] output=[1])"},
             {"null", R"({"type":"logic.if","params":{"left":5,"right":"5"}})", R"(ports=["true"] output={})"},
             {"null", R"({"type":"logic.if","params":{"left":1,"right":1.0}})", R"(ports=["false"] output={})"},
             {"null", R"({"type":"logic.if","params":{"left":10,"op":"gt","right":"9"}})", R"(ports=["true"] output={})"},
             {"null", R"({"type":"logic.if","params":{"left":"abc","op":"lt","right":"abd"}})", R"(ports=["true"] output={})"},
             {R"({"v":"x"})", R"({"type":"logic.if","params":{"left":"{{ input.v }}","right":"x"}})",
              R"(ports=["true"] output={"v":"x"})"},
             {"null", R"({"type":"logic.switch","params":{"value":"x","all":true,
                        "rules":[{"right":"x"},{"right":"y"},{"op":"contains","right":"X"}]}})",
              R"(ports=["0","2"] output={})"},
             {"null", R"({"type":"logic.switch","params":{"value":"x","rules":[{"right":"x","output":"first"},{"right":"x"}]}})",
              R"(ports=["first"] output={})"},
             {"null", R"({"type":"logic.switch","params":{"value":"x","rules":[{"right":"y"}]}})",
              R"(ports=["fallback"] output={})"},
             {"null", R"({"type":"logic.switch","params":{"value":"x","rules":"none"}})", R"(ports=["fallback"] output={})"},
             {R"({"a":1})", R"({"type":"logic.filter","params":{"left":1,"right":2}})", R"(ports=[] output={"a":1})"},
             {R"({"a":1})", R"({"type":"logic.filter","params":{"left":1,"right":1}})", R"(ports=["out"] output={"a":1})"},
             {"[1,5,10]", R"({"type":"logic.filter","params":{"mode":"items","left":"{{ item }}","op":"gt","right":4}})",
              R"(ports=["out"] output=[5,10])"},
             {"[7,8,9]", R"({"type":"logic.filter","params":{"mode":"items","left":"{{ index }}","op":"lt","right":1}})",
              R"(ports=["out"] output=[7])"},
             {"[7]", R"({"type":"logic.filter","params":{"mode":"items","left":"{{ item }}","right":0}})",
              R"(ports=["out"] output=[])"},
             {R"({"a":1})", R"({"type":"flow.stop"})", R"(ports=[] output={"a":1})"},
             {"null", R"({"type":"flow.stop","params":{"error":true,"message":""}})", "error: Workflow stopped with an error."},
             {"null", R"({"type":"flow.stop","params":{"error":1,"message":" Out of stock. "}})", "error: Out of stock."},
             {"null", R"({"type":"ai.agent","params":{"instruction":"  "}})", "error: AI step has no instruction."},
             {"null", R"({"type":"ai.prompt"})", "error: Prompt is empty."},
             {"null", R"({"type":"tool","params":{"tool":" "}})", "error: Tool node has no tool selected."},
             {"null", R"({"type":"mcp.tool"})", "error: MCP tool node has no tool selected."},
             {"null", R"({"type":"http.request","params":{"url":"http://127.0.0.1/"}})",
              "error: This URL points at 127.0.0.1 (a private or loopback address). Tick \"Allow private addresses\" on "
              "this step if that is deliberate."},
             {"null", R"({"type":"transform.set","params":{"assignments":[{"name":"k","value":"{{ 2 * 3 }}"}]}})",
              R"(ports=["out"] output={"k":6})"},
             {R"("[1")", R"({"type":"transform.json"})", "error: Not valid JSON: "},
         }) {
        scope.input = parse(input);
        const std::string got = outcome(parse(node));
        if (std::string_view(want).ends_with(": ")) EXPECT_TRUE(got.starts_with(want)) << node << " -> " << got;
        else EXPECT_EQ(got, want) << node;
    }
    EXPECT_FALSE(scope.item.has_value()) << "the item-wise filter puts the loop's item back";
    EXPECT_EQ(dump_json(scope.vars), R"({"k":6})");
}

TEST_F(Executor, ConditionsCompareTextsNumbersAndPatterns) {
    struct Case { const char* left; const char* op; const char* right; bool want; };  // "-": absent
    for (auto [left, op, right, want] : std::initializer_list<Case>{
             {"5", "==", R"("5")", true},
             {"1", "==", "1.0", false},
             {"-", "==", "null", true},
             {R"({"a":1})", "==", R"("{\"a\":1}")", true},
             {R"("a")", "!=", R"("b")", true},
             {"10", "gt", R"("9")", true},
             {R"("10")", "gt", R"("9")", true},
             {R"("b")", "gt", R"("a")", true},
             {R"("abc")", "lt", R"("abd")", true},
             {R"("abc")", "lt", "5", false},
             {R"("abc")", "gte", R"("abc")", true},
             {"2", "lte", R"("2.0")", true},
             {R"("😀")", "lt", R"("\uffff")", true},
             {R"("Hello World")", "contains", R"("WORLD")", true},
             {R"("ÉCOLE")", "contains", R"("école")", true},
             {R"("abc")", "contains", R"("")", true},
             {R"("abc")", "not_contains", R"("B")", false},
             {R"("abc")", "startsWith", R"("ab")", true},
             {R"("abc")", "startsWith", R"("AB")", false},
             {R"("abc")", "endsWith", R"("bc")", true},
             {R"("0")", "truthy", "-", false},
             {R"("false")", "truthy", "-", false},
             {"0", "truthy", "-", false},
             {"[]", "truthy", "-", true},
             {R"("no")", "truthy", "-", true},
             {"-", "truthy", "-", false},
             {"-", "falsy", "-", true},
             {R"("")", "falsy", "-", true},
             {R"("abc")", "regex", R"("^a")", true},
             {R"("abc")", "regex", R"("(")", false},
             {R"("ABC")", "regex", R"("^a")", false},
             {"12", "regex", R"("^\\d+$")", true},
             {R"("a")", "LIKE", R"("a")", false},
             {R"("a")", "EQ", R"("a")", false},
         }) {
        const auto value = [](const char* text) {
            return std::string_view(text) == "-" ? std::optional<Json>() : std::optional<Json>(parse(text));
        };
        EXPECT_EQ(run_task(test_condition(value(left), op, value(right), scripts)), want) << left << " " << op << " " << right;
    }
}

TEST_F(Executor, BrowserNodesCallTheirToolsWithTheseArguments) {
    struct Case { const char* node; const char* speed; const char* tool; const char* args; };
    for (auto [node, speed, tool, args] : std::initializer_list<Case>{
             {R"({"type":"browser.navigate","params":{"url":"https://x.example/{{ input.a }}"}})", "natural", "navigate",
              R"({"url":"https://x.example/1"})"},
             {R"({"type":"browser.navigate"})", "natural", "navigate", R"({"url":null})"},
             {R"({"type":"browser.readPage","params":{"url":"ignored"}})", "natural", "read_page", "{}"},
             {R"({"type":"browser.click","params":{"index":"3"}})", "natural", "click",
              R"({"index":3,"human":true,"speed":"natural"})"},
             {R"({"type":"browser.click","params":{"index":"x"}})", "natural", "click",
              R"({"index":null,"human":true,"speed":"natural"})"},
             {R"({"type":"browser.click"})", "slow", "click", R"({"index":null,"human":true,"speed":"slow"})"},
             {R"({"type":"browser.click","params":{"index":2.5}})", "slow", "click",
              R"({"index":2.5,"human":true,"speed":"slow"})"},
             {R"({"type":"browser.type","params":{"index":1,"text":"hi"}})", "natural", "fill",
              R"({"index":1,"text":"hi","human":true,"speed":"natural"})"},
             {R"({"type":"browser.scroll"})", "natural", "scroll", R"({"direction":"down"})"},
             {R"({"type":"browser.scroll","params":{"direction":"up"}})", "natural", "scroll", R"({"direction":"up"})"},
             {R"({"type":"browser.findText","params":{"query":7}})", "natural", "find_text", R"({"query":7})"},
             {R"({"type":"browser.wait"})", "natural", "wait", R"({"seconds":1})"},
             {R"({"type":"browser.wait","params":{"seconds":0}})", "natural", "wait", R"({"seconds":1})"},
             {R"({"type":"browser.wait","params":{"seconds":30}})", "natural", "wait", R"({"seconds":10})"},
             {R"({"type":"browser.wait","params":{"seconds":"2.5"}})", "natural", "wait", R"({"seconds":2.5})"},
             {R"({"type":"browser.wait","params":{"seconds":0.2}})", "natural", "wait", R"({"seconds":1})"},
         }) {
        write_local({{"settings", settings({{"humanizeSpeed", speed}})}});
        const size_t before = tools->calls().size();
        EXPECT_EQ(outcome(parse(node)), std::string(R"(ports=["out"] output={"result":"ran )") + tool + "\"}") << node;
        ASSERT_EQ(tools->calls().size(), before + 1) << node;
        const auto call = tools->calls().back();
        EXPECT_EQ(call.call.name, tool) << node;
        EXPECT_EQ(dump_json(call.call.args), args) << node;
    }
}

TEST_F(Executor, ToolNodesReadTheirArgumentsAndGoThroughTheRoadWithoutRulesOrEvents) {
    struct Case { const char* args; const char* want; };
    for (auto [args, want] : std::initializer_list<Case>{{R"(" {\"q\":1} ")", R"({"q":1})"},
                                                         {R"("  [true] ")", "[true]"},
                                                         {R"("")", "{}"},
                                                         {R"("   ")", "{}"},
                                                         {"0", "{}"},
                                                         {"false", "{}"},
                                                         {"null", "{}"},
                                                         {R"({"a":1})", R"({"a":1})"},
                                                         {"[1,2]", "[1,2]"},
                                                         {R"("0")", "{}"}}) {
        Json node = parse(R"({"id":"n1","type":"tool","params":{"tool":" echo "}})");
        node["params"]["args"] = parse(args);
        EXPECT_EQ(outcome(node), R"(ports=["out"] output={"result":"ran echo"})") << args;
        const auto call = tools->calls().back();
        EXPECT_EQ(dump_json(call.call.args), want) << args;
        EXPECT_EQ(call.call.name, "echo");
        EXPECT_TRUE(call.call.id.starts_with("wf_n1_")) << call.call.id;
        EXPECT_EQ(call.agent.kind, RuleAgent::Kind::none);
        EXPECT_FALSE(call.emit_events);
        EXPECT_FALSE(call.call.shown_args.has_value()) << "no secret in it, nothing to hide";
    }
    const std::string bad = outcome(parse(R"({"type":"mcp.tool","params":{"tool":"srv__x","args":"[1"}})"));
    EXPECT_TRUE(bad.starts_with("error: Tool args is not valid JSON: ")) << bad;
    EXPECT_EQ(outcome(parse(R"({"type":"mcp.tool","params":{"tool":"srv__x"}})")),
              R"(ports=["out"] output={"result":"ran srv__x"})");
    EXPECT_TRUE(tools->calls().back().call.id.starts_with("wf_undefined_"));
}

TEST_F(Executor, ACredentialReachesOnlyTheToolThatMayUseItAndIsNeverShown) {
    write_local({{"workflowCredentials", parse(R"([{"name":" GitHub ","data":{"token":"s3cret-token"}}])")}});
    scope.input = parse(R"({"text":"\u0001github.token\u0001"})");

    EXPECT_EQ(outcome(parse(R"({"type":"tool","params":{"tool":"echo",
                                "args":{"auth":"Bearer {{ cred.github.token }}","data":"{{ input.text }}"}}})")),
              R"(ports=["out"] output={"result":"ran echo"})");
    auto call = tools->calls().back().call;
    EXPECT_EQ(dump_json(call.args), R"({"auth":"Bearer s3cret-token","data":"github.token"})");
    ASSERT_TRUE(call.shown_args.has_value());
    EXPECT_EQ(dump_json(*call.shown_args), R"({"auth":"Bearer {{cred.github.token}}","data":"github.token"})");

    // Args written as JSON text get the secret too.
    outcome(parse(R"({"type":"tool","params":{"tool":"echo","args":"{\"t\":\"{{ cred.github.token }}\"}"}})"));
    EXPECT_EQ(dump_json(tools->calls().back().call.args), R"({"t":"s3cret-token"})");

    // A browser node may not use credentials: the marker just goes.
    outcome(parse(R"({"type":"browser.navigate","params":{"url":"https://x.example/?t={{ cred.github.token }}"}})"));
    EXPECT_EQ(dump_json(tools->calls().back().call.args), R"({"url":"https://x.example/?t="})");

    fake.reply(FakeReply::json(200, chat_reply(" Done. ")));
    EXPECT_EQ(outcome(parse(R"({"type":"ai.prompt","params":{"prompt":"Say {{ cred.github.token }} now"}})")),
              R"(ports=["out"] output={"text":"Done."})");
    ASSERT_EQ(fake.request_count(), 1u);
    const std::string body = fake.requests().at(0).body;
    EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
    EXPECT_NE(body.find("Say  now"), std::string::npos) << body;
    EXPECT_NE(body.find("You are a concise assistant running inside an automation workflow."), std::string::npos);

    for (const Json& event : mirror->events()) EXPECT_EQ(dump_json(event).find("s3cret"), std::string::npos) << dump_json(event);
}

TEST_F(Executor, TheAiNodesAnswerWithTheModelsText) {
    fake.reply(FakeReply::json(200, chat_reply("Sub-agent report.")));
    EXPECT_EQ(outcome(parse(R"({"type":"ai.agent","params":{"instruction":"Look it up","agent":"Default"}})")),
              R"(ports=["out"] output={"text":"Sub-agent report."})");
    EXPECT_NE(fake.requests().back().body.find("Look it up"), std::string::npos);
    fake.reply(FakeReply::json(200, chat_reply("Bonjour")));
    EXPECT_EQ(outcome(parse(R"({"type":"ai.prompt","params":{"prompt":"Translate {{ input.a }}","system":"Be French."}})")),
              R"(ports=["out"] output={"text":"Bonjour"})");
    const std::string body = fake.requests().back().body;
    EXPECT_NE(body.find("Be French."), std::string::npos) << body;
    EXPECT_NE(body.find("Translate 1"), std::string::npos) << body;

    fake.reply(FakeReply::json(400, {{"error", {{"message", "bad model"}}}}));
    const std::string failed = outcome(parse(R"({"type":"ai.prompt","params":{"prompt":"x"}})"));
    EXPECT_TRUE(failed.starts_with("error: ") && failed.find("bad model") != std::string::npos) << failed;
}

TEST_F(Executor, AWaitPausesItsTimeAndEndsAtOnceWhenTheRunStops) {
    using Clock = std::chrono::steady_clock;
    struct Case { const char* params; Clock::duration at_least, below; };
    for (const auto& [params, at_least, below] : std::initializer_list<Case>{
             {R"({"seconds":0.5})", 500ms, 5s},
             {R"({"seconds":"Infinity"})", 0ms, 400ms},
             {R"({"seconds":-3})", 0ms, 400ms},
         }) {
        Json node = parse(R"({"type":"flow.wait"})");
        node["params"] = parse(params);
        const auto start = Clock::now();
        EXPECT_EQ(outcome(node), R"(ports=["out"] output={"a":1})") << params;
        const auto took = Clock::now() - start;
        EXPECT_GE(took, at_least) << params;
        EXPECT_LT(took, below) << params;
    }

    // A stop during a 60-second wait: through the run's stop (which also fires its cancel signal),
    // and through the stop flag alone, which the wait sees at its next look.
    for (bool flag_only : {false, true}) {
        ASSERT_TRUE(try_begin_busy(*node_brain));
        set_run_identity(*node_brain, std::nullopt, std::nullopt, std::make_shared<StopSignal>(runtime.executor()));
        const Json node = parse(R"({"type":"flow.wait","params":{"seconds":60}})");
        auto waiting = asio::co_spawn(asio::make_strand(runtime.executor()), execute(node), asio::use_future);
        std::this_thread::sleep_for(50ms);
        const auto stopped_at = Clock::now();
        if (flag_only) node_brain->run_state.with([](RunState& s) { s.stop = true; });
        else request_stop(*node_brain);
        const auto got = waiting.get();
        const auto took = Clock::now() - stopped_at;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "Stopped while waiting.");
        EXPECT_LT(took, poll + 300ms) << (flag_only ? "the flag alone" : "the run's stop");
        end_run(*node_brain);
    }
}

}  // namespace
}  // namespace velmora
