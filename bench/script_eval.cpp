// Script evaluation through the script helper: 10,000 renderings of the parameter
// "{{ input.a + 1 }}" (the wrapper script built, sent to the helper as one JSON line, evaluated in
// a fresh context there, its answer read back and the envelope parsed), against the least an
// isolated evaluation must do in this process: the same wrapper built and evaluated in a fresh
// context of one context group each time, its envelope parsed. Alternating blocks, medians.
// Prints one line: helper time over in-process time (goal <= 1.5).
//
//   bench_script_eval <path to ai-velmora-script> [runtime worker threads, default 2]
#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "workflows/nodes/script_client.hpp"
#include "workflows/nodes/script_eval.hpp"
#include "workflows/nodes/templating.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kEvaluations = 10000;
constexpr int kBlocks = 10;  // each side runs kEvaluations / kBlocks per block, in turn

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Task<int> helper_block(ScriptClient* scripts, const ExpressionScope* scope, int n) {
    int right = 0;
    const Json param("{{ input.a + 1 }}");
    for (int i = 0; i < n; ++i) {
        const Json got = co_await render_template(param, *scope, *scripts);
        right += got.is_number() && got.get<int>() == 42;
    }
    co_return right;
}

int in_process_block(JSContextGroupRef group, const ExpressionScope& scope, int n) {
    int right = 0;
    for (int i = 0; i < n; ++i) {
        const std::string script = expression_script("input.a + 1", scope);
        JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
        JSStringRef text = JSStringCreateWithUTF8CString(script.c_str());
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx, text, nullptr, nullptr, 1, &exception);
        JSStringRelease(text);
        if (value && JSValueIsString(ctx, value)) {
            JSStringRef s = JSValueToStringCopy(ctx, value, nullptr);
            std::string out(JSStringGetMaximumUTF8CStringSize(s), '\0');
            out.resize(JSStringGetUTF8CString(s, out.data(), out.size()) - 1);
            JSStringRelease(s);
            auto envelope = parse_json(out);
            right += envelope && (*envelope)["r"] == 42;
        }
        JSGlobalContextRelease(ctx);
    }
    return right;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path to ai-velmora-script>\n", argv[0]);
        return 2;
    }
    Runtime runtime(std::atoi(argc > 2 ? argv[2] : "2"), 1);
    ChildRegistry children;
    ScriptClient scripts(runtime.executor(), children, argv[1]);
    ExpressionScope scope;
    scope.input = Json{{"a", 41}};
    JSContextGroupRef group = JSContextGroupCreate();

    // Both warmed up: the helper started, the engine initialised here.
    const int per_block = kEvaluations / kBlocks;
    asio::co_spawn(asio::make_strand(runtime.executor()), helper_block(&scripts, &scope, 50), asio::use_future).get();
    in_process_block(group, scope, 50);

    std::vector<double> helper_ms, local_ms;
    int helper_right = 0, local_right = 0;
    for (int b = 0; b < kBlocks; ++b) {
        auto start = Clock::now();
        helper_right +=
            asio::co_spawn(asio::make_strand(runtime.executor()), helper_block(&scripts, &scope, per_block), asio::use_future)
                .get();
        helper_ms.push_back(ms_since(start));
        start = Clock::now();
        local_right += in_process_block(group, scope, per_block);
        local_ms.push_back(ms_since(start));
    }
    JSContextGroupRelease(group);
    runtime.shutdown();

    if (helper_right != kEvaluations || local_right != kEvaluations) {
        std::printf("script_eval: wrong results (helper %d, in-process %d of %d)\n", helper_right, local_right,
                    kEvaluations);
        return 1;
    }
    const double helper_us = median(helper_ms) * 1000.0 / per_block;
    const double local_us = median(local_ms) * 1000.0 / per_block;
    std::printf("script_eval: %d evaluations of {{ input.a + 1 }}, helper %.1f us each, in-process fresh context %.1f us "
                "each, ratio %.2f (goal <= 1.5)\n",
                kEvaluations, helper_us, local_us, helper_us / local_us);
    std::vector<double> ratios;  // of each pair of blocks taken in turn
    for (size_t i = 0; i < helper_ms.size(); ++i) ratios.push_back(helper_ms[i] / local_ms[i]);
    bench::print_row("script_eval: helper / in-process fresh context", ratios, "<= 1.2 median");
    return 0;
}
