#pragma once
// What the benchmarks share: a fresh folder for their files, and running what was posted to a
// main context on the calling thread (the UI thread of a benchmark).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace velmora::bench
