// Scripts through the real script helper: expressions, code bodies and regex tests, a fresh
// context for each evaluation, runaway scripts held to their limits, and a helper that cannot
// start, stops answering or dies.
#include "workflows/nodes/script_eval.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/run_task.hpp"
#include "support/script_helper.hpp"
#include "support/temp_dir.hpp"
#include "workflows/nodes/script_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

Json parse(const char* text) { return parse_json(text).value(); }

// What an evaluation gave, as one comparable text: "undefined", a value's compact JSON, or an
// error's text.
std::string shown(const std::optional<Json>& value) { return value ? dump_json(*value) : "undefined"; }

class Scripts : public ::testing::Test {
protected:
    std::string expression(std::string_view text, const ExpressionScope& scope = {}) {
        return shown(run_task(runtime, eval_js_expression(scripts, text, scope)));
    }
    std::string code(std::string_view body, const Json& input, Json* vars = nullptr, Json* env = nullptr) {
        const Json no_vars = Json::object();
        auto r = run_task(runtime, run_code_node(scripts, body, input, vars ? *vars : no_vars, env ? *env : no_vars));
        if (!r) return "error: " + r.error();
        if (vars) *vars = r->vars;
        if (env) *env = r->env;
        return dump_json(r->output);
    }
    bool regex(std::string_view pattern, std::string_view subject) {
        return run_task(runtime, regex_test(scripts, pattern, subject));
    }

    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts{runtime.executor(), children, testing::script_helper_program()};
};

TEST_F(Scripts, ExpressionsCodeAndRegexGiveTheirValuesAndTheirErrors) {
    ExpressionScope scope;
    scope.input = parse(R"({"a":1,"x":3,"quote":"\"); throw 1; (\"","text":"x\u0001y"})");
    scope.vars = parse(R"({"n":4})");
    struct Case { const char* kind; const char* text; const char* want; };
    for (auto [kind, text, want] : std::initializer_list<Case>{
             {"expr", "input.a + 1", "2"},
             {"expr", "vars.n * 2", "8"},
             {"expr", "missing + 1", R"("[expression error: Can't find variable: missing]")"},
             {"expr", "1 +", R"("[expression error: Unexpected token ')']")"},
             {"expr", "(function(){})()", "undefined"},
             {"expr", "(null)", "null"},
             {"expr", "item * 2", "null"},
             {"expr", "typeof index", R"("undefined")"},
             {"expr", "input.quote + ''", R"("\"); throw 1; (\"")"},
             {"expr", "input.text.length", "3"},
             {"expr", "[1, 'two', {three: 3.5}]", R"([1,"two",{"three":3.5}])"},
             {"expr", "(function(){ throw 'plain'; })()", R"("[expression error: plain]")"},
             {"code", "return input.x;", "3"},
             {"code", "return Promise.resolve(1);", R"(error: transform.code returned a Promise; async code is not supported.)"},
             {"code", "return { then: 1 };", R"({"then":1})"},
             {"code", "return (", "error: Code did not compile: Unexpected token '}'"},
             {"code", "throw new Error('boom');", "error: boom"},
             {"code", "", "null"},
             {"regex", "^a", "true"},
             {"regex", "(", "false"},
             {"regex", "c$", "true"},
             {"regex", "^b", "false"},
         }) {
        std::string got;
        if (std::string_view(kind) == "expr") got = expression(text, scope);
        else if (std::string_view(kind) == "code") got = code(text, scope.input);
        else got = regex(text, "abc") ? "true" : "false";
        EXPECT_EQ(got, want) << kind << ": " << text;
    }
}

TEST_F(Scripts, ACodeBodyChangesTheRunsVarsAndEnvInPlace) {
    Json vars = parse(R"({"keep":true})"), env = Json::object();
    EXPECT_EQ(code("vars.count = 1; env.k = 'v'; return null;", Json(), &vars, &env), "null");
    EXPECT_EQ(dump_json(vars), R"({"keep":true,"count":1})");
    EXPECT_EQ(dump_json(env), R"({"k":"v"})");
}

TEST_F(Scripts, NothingOfOneEvaluationIsLeftForTheNext) {
    EXPECT_EQ(expression("(globalThis.leak = 5, 1)"), "1");
    EXPECT_EQ(expression("typeof leak"), R"("undefined")");
    EXPECT_EQ(code("return 1;", Json()), "1");
    EXPECT_EQ(expression("typeof __avmo_fn"), R"("undefined")");
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(ScriptLimits, ARunawayScriptEndsWithinItsLimitsAndTheNextOneWorks) {
    const ScriptLimits limits{400ms, 96ull << 20, 1500ms};
    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, testing::script_helper_program(), limits);
    const std::string time_text = "Script ran longer than 0.4 seconds.";
    const std::string memory_text = "Script used more than 96 MB of memory.";
    EXPECT_EQ(scripts.time_limit_text(), time_text);
    EXPECT_EQ(scripts.memory_limit_text(), memory_text);
    const long before = resident_bytes();
    struct Case { const char* kind; const char* text; };
    for (auto [kind, text] : std::initializer_list<Case>{
             {"expr", "(function(){ while (true) {} })()"},
             {"expr", "(function(){ var a = []; while (true) a.push({ n: a.length, s: 'x' + a.length }); })()"},
             {"expr", "new Uint8Array(2e9).length"},
             {"code", "while (true) {}"},
             {"code", "var a = []; for (;;) a.push([a.length, {}]);"},
             {"code", "return new Uint8Array(2e9).length;"},
             {"expr", "(function f(n) { return f(n + 1); })(0)"},
         }) {
        // Started beforehand, so what is measured is the evaluation alone.
        ASSERT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "1 + 1", {}))), "2");
        const auto start = std::chrono::steady_clock::now();
        std::string failure;
        if (std::string_view(kind) == "expr") {
            const auto got = run_task(runtime, eval_js_expression(scripts, text, {}));
            ASSERT_TRUE(got && got->is_string()) << text;
            const std::string s = got->get<std::string>();
            ASSERT_TRUE(s.starts_with("[expression error: ") && s.ends_with("]")) << s;
            failure = s.substr(19, s.size() - 20);
        } else {
            const auto got = run_task(runtime, run_code_node(scripts, text, Json(), Json::object(), Json::object()));
            ASSERT_FALSE(got.has_value()) << text;
            failure = got.error();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(failure == time_text || failure == memory_text || failure == "Out of memory" ||
                    failure == "Maximum call stack size exceeded.")
            << text << " -> " << failure;
        EXPECT_LT(took, limits.time_limit * 2 + limits.grace + 1s) << text;
        EXPECT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "input + 1", ExpressionScope{{}, {}, {}, Json(41)}))),
                  "42")
            << "after " << text;
    }
    EXPECT_LT(resident_bytes() - before, 64l << 20) << "the scripts' memory is the helper's, not this program's";
}

TEST(ScriptLimits, AHelperThatDiedIsStartedAgain) {
    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, testing::script_helper_program());
    EXPECT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "1 + 1", {}))), "2");
    const auto first = scripts.helper_pid();
    ASSERT_TRUE(first.has_value());
    ::kill(*first, SIGKILL);
    // Its end of the pipe is open until its last thread is gone.
    const auto threads = [&] {
        std::ifstream status("/proc/" + std::to_string(*first) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
        return 0;
    };
    testing::ProcStat st;
    while (testing::read_proc_stat(*first, st) && (st.state != 'Z' || threads() > 1)) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "2 + 2", {}))), "4");
    ASSERT_TRUE(scripts.helper_pid().has_value());
    EXPECT_NE(*scripts.helper_pid(), *first);
}

TEST(ScriptLimits, AHelperThatCannotStartStopsAnsweringOrDiesFailsTheEvaluationWithASentence) {
    testing::TempDir dir;
    const auto helper = [&](const char* name, const char* body) {
        const auto path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const ScriptLimits limits{300ms, 64ull << 20, 700ms, 1000ms};
    struct Case { std::filesystem::path program; const char* want; };
    for (const auto& [program, want] : std::initializer_list<Case>{
             {dir / "missing", "Scripts cannot run: Could not start"},
             {helper("quits", "exit 3"), "Scripts cannot run: the script helper ended as it started."},
             {helper("refuses", R"(echo '{"ready":false,"error":"No engine here."}')"), "Scripts cannot run: No engine here."},
             {helper("silent", "exec sleep 30"), "Scripts cannot run: the script helper did not start in time."},
             {helper("stalls", "echo '{\"ready\":true}'; exec sleep 30"), "Script ran longer than 0.3 seconds."},
             // Only the helper's own out-of-memory status says memory.
             {helper("runs out", "echo '{\"ready\":true}'; read line; exit 3"), "Script used more than 64 MB of memory."},
             {helper("dies", "echo '{\"ready\":true}'; read line; exit 1"), "The script helper stopped (exit code 1)."},
             {helper("aborts", "echo '{\"ready\":true}'; read line; kill -ABRT $$"), "The script helper stopped (signal 6)."},
             {helper("crashes", "echo '{\"ready\":true}'; read line; kill -SEGV $$"), "The script helper stopped (signal 11)."},
         }) {
        Runtime runtime{2};
        ChildRegistry children;
        ScriptClient scripts(runtime.executor(), children, program, limits);
        const auto start = std::chrono::steady_clock::now();
        const auto got = run_task(runtime, eval_js_expression(scripts, "1 + 1", {}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(got && got->is_string()) << program;
        EXPECT_TRUE(got->get<std::string>().starts_with(std::string("[expression error: ") + want))
            << program << ": " << got->get<std::string>();
        EXPECT_LT(took, limits.time_limit + limits.grace + 2s) << program;
        const auto code = run_task(runtime, run_code_node(scripts, "return 1;", Json(), Json::object(), Json::object()));
        ASSERT_FALSE(code.has_value());
        EXPECT_TRUE(code.error().starts_with(want)) << program << ": " << code.error();
        EXPECT_FALSE(run_task(runtime, regex_test(scripts, "a", "a"))) << program;
    }
}

TEST(ScriptLimits, AnAnswerIsHeldToItsOwnTimeLimitAfterALongerOneOfTheSameHelper) {
    // The first request (ten scripts) may take ten time limits; the second (one script) only
    // one, though the watch over the answers was set for the first.
    testing::TempDir dir;
    const auto program = dir / "answers once";
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo '{\"ready\":true}'\n"
                              "read line\n"
                              "echo '{\"id\":1,\"ok\":true,\"type\":\"string\",\"text\":\"first\",\"truthy\":true}'\n"
                              "read line\n"
                              "exec sleep 30\n";
    ::chmod(program.c_str(), 0755);
    const ScriptLimits limits{300ms, 64ull << 20, 700ms, 5000ms};
    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, program, limits);
    const auto first = run_task(runtime, scripts.evaluate(std::vector<std::string>(10, "1")));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->text, "first");
    const auto start = std::chrono::steady_clock::now();
    const auto got = run_task(runtime, eval_js_expression(scripts, "1 + 1", {}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shown(got), R"("[expression error: Script ran longer than 0.3 seconds.]")");
    EXPECT_GE(took, limits.time_limit + limits.grace - 50ms);
    EXPECT_LT(took, 10 * limits.time_limit + limits.grace - 500ms);
    EXPECT_FALSE(scripts.helper_pid().has_value());
}

TEST(ScriptLimits, ARequestLargerThanThePipeTakesIsWrittenWhole) {
    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, testing::script_helper_program());
    ExpressionScope scope;
    scope.input = Json{{"text", std::string(3u << 20, 'a')}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "input.text.length", scope))), "3145728") << i;
        EXPECT_EQ(shown(run_task(runtime, eval_js_expression(scripts, "1 + 1", {}))), "2") << i;
    }
}

// What one evaluation leaves behind does not count against the next: its garbage is collected,
// and a helper whose heap stays high after that is replaced.
class ScriptMemory : public ::testing::Test {
protected:
    std::string expression(std::string_view text) { return shown(run_task(runtime, eval_js_expression(scripts, text, {}))); }

    ScriptMemory(ScriptLimits limits = {}) : scripts(runtime.executor(), children, testing::script_helper_program(), limits) {}

    Runtime runtime{2};
    ChildRegistry children;
    ScriptClient scripts;
};

// The memory cases on a busy machine: building 50 MB may take longer than the usual limit there,
// and the time limit is not what they are about.
class LargeScriptMemory : public ScriptMemory {
protected:
    LargeScriptMemory() : ScriptMemory(ScriptLimits{60000ms}) {}
};

TEST_F(LargeScriptMemory, TwoEvaluationsThatEachBuildA50MBTextBothSucceed) {
    // The text, its JSON and the answer's copies take more than half the cap, so two would not
    // fit in it together.
    for (int i = 0; i < 2; ++i) {
        const auto got = run_task(runtime, eval_js_expression(scripts, "'x'.repeat(50e6)", {}));
        ASSERT_TRUE(got && got->is_string()) << i;
        const auto& text = got->get_ref<const std::string&>();
        EXPECT_EQ(text.size(), 50'000'000u) << i << ": " << text.substr(0, 80);
    }
    EXPECT_EQ(expression("1 + 1"), "2");
}

class SmallScriptMemory : public ScriptMemory {
protected:
    SmallScriptMemory() : ScriptMemory(ScriptLimits{5000ms, 128ull << 20, 3000ms}) {}
};

TEST_F(SmallScriptMemory, AHelperWhoseHeapStaysAboveHalfTheCapIsReplaced) {
    const auto run = [&](const char* script) {
        const auto got = run_task(runtime, scripts.evaluate({script}));
        return got ? got->text.value_or(got->truthy ? "true" : "false") : got.error().message;
    };
    // A megabyte first, so that what the engine sets up for its first buffers is counted.
    ASSERT_EQ(run("String(new Uint8Array(1 << 20).fill(1).length)"), "1048576");
    const auto first = scripts.helper_pid();
    ASSERT_TRUE(first.has_value());
    // A global thrown out of its script outlives its context, with what it holds; one that is
    // returned from goes with its context. Buffers are filled, so that their memory is in use.
    struct Case { const char* script; const char* want; bool kept; };
    for (auto [script, want, kept] : std::initializer_list<Case>{
             {"globalThis.keep = new Uint8Array(40 << 20).fill(1); throw globalThis;", "[object Object]", true},
             {"globalThis.keep = new Uint8Array(80 << 20).fill(1); String(keep.length);", "83886080", true},
             {"globalThis.keep = new Uint8Array(80 << 20).fill(1); throw globalThis;", "[object Object]", false},
         }) {
        const auto before = scripts.helper_pid();
        ASSERT_TRUE(before.has_value()) << script;
        EXPECT_EQ(run(script), want) << script;
        EXPECT_EQ(scripts.helper_pid(), kept ? before : std::nullopt) << script;
    }
    EXPECT_EQ(expression("1 + 1"), "2");
    ASSERT_TRUE(scripts.helper_pid().has_value());
    EXPECT_NE(*scripts.helper_pid(), *first);
}

TEST_F(ScriptMemory, AHelperKilledByASignalSaysSoRatherThanBlamingTheMemory) {
    ASSERT_EQ(expression("1 + 1"), "2");
    const int pid = scripts.helper_pid().value();
    auto running = std::async(std::launch::async, [&] { return expression("(function(){ while (true) {} })()"); });
    // Killed once it is busy with the script. The engine's own handler lets a first SIGSEGV that
    // no fault raised pass, so it is sent until the helper is gone.
    testing::ProcStat st;
    while (testing::read_proc_stat(pid, st) && st.utime < 5) std::this_thread::sleep_for(1ms);
    while (testing::read_proc_stat(pid, st) && st.state != 'Z') {
        ::kill(pid, SIGSEGV);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(running.get(), R"("[expression error: The script helper stopped (signal 11).]")");
    EXPECT_EQ(expression("2 + 2"), "4");
}

TEST(ScriptTexts, DataGoesInOnlyAsStringLiterals) {
    struct Case { Json value; const char* want; };
    for (const auto& [value, want] : std::initializer_list<Case>{
             {Json("a\"b\\c\n"), R"("\"a\\\"b\\\\c\\n\"")"},
             {Json::object(), R"("{}")"},
             {Json(3.0), R"("3.0")"},
             {Json(nullptr), R"("null")"},
             {parse(R"({"k":[1,"x"]})"), R"("{\"k\":[1,\"x\"]}")"},
         })
        EXPECT_EQ(json_literal(value), want) << dump_json(value);
    EXPECT_EQ(regex_test_script("^a", "it's"),
              R"((function() { try { return new RegExp("^a").test("it's"); } catch (e) { return false; } })())");
    EXPECT_EQ(code_definition_script("return 1;"), "var __avmo_fn = (function(input, vars, env) {\nreturn 1;\n});");
    ExpressionScope scope;
    scope.item = Json(1);
    const std::string wrapper = expression_script("item {}", scope);
    EXPECT_NE(wrapper.find(R"(var item = JSON.parse("1"); var index; try { var __r = (item {});)"), std::string::npos)
        << wrapper;
}

TEST(ScriptTexts, CleaningDropsOnlyALeadingErrorName) {
    struct Case { const char* in; const char* want; };
    for (auto [in, want] : std::initializer_list<Case>{{"SyntaxError: Unexpected token", "Unexpected token"},
                                                        {"at line 3: x", "at line 3: x"},
                                                        {": x", ": x"},
                                                        {"Error2: a: b", "a: b"},
                                                        {"plain", "plain"},
                                                        {"RangeError:no space", "RangeError:no space"}})
        EXPECT_EQ(clean_error_text(in), want) << in;
}

}  // namespace
}  // namespace velmora
