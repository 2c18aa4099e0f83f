#pragma once
// What the benchmarks share: a fresh folder for their files, running what was posted to a main
// context on the calling thread (the UI thread of a benchmark), and the rows of the one table
// scripts/bench prints.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

namespace velmora::bench {

// A new folder under $TMPDIR (or /tmp); none when it cannot be made.
inline std::optional<std::filesystem::path> make_bench_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

// Runs everything that is ready on the context, without waiting.
inline void run_ui(GMainContext* context) {
    while (g_main_context_iteration(context, FALSE)) {
    }
}

// The least, the middle and the most of several runs (each run a figure of the same kind).
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// One row of the table scripts/bench prints after all benchmarks ran:
//   bench-row|<what>|<min>|<median>|<max>|<runs>|<goal>
inline void print_row(const std::string& what, const Spread& s, size_t runs, const std::string& goal) {
    std::printf("bench-row|%s|%.3f|%.3f|%.3f|%zu|%s\n", what.c_str(), s.min, s.median, s.max, runs, goal.c_str());
    std::fflush(stdout);
}

inline void print_row(const std::string& what, const std::vector<double>& runs, const std::string& goal) {
    print_row(what, spread_of(runs), runs.size(), goal);
}

}  // namespace velmora::bench
