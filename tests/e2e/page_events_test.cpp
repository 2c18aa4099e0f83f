// Events to the pages in the real program: what a page is sent must not stay in the program's
// memory once it has been delivered.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/program.hpp"

namespace velmora {
namespace {

using testing::Program;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

struct PageEvents : ::testing::Test {
    Program program;
    void SetUp() override {
        auto started = program.start();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    Json eval(const std::string& label, const std::string& body) {
        auto r = program.eval(label, body);
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error() << "\n" << program.output();
        return r ? *r : Json();
    }
    // Polls the program's own resident memory until it is at most `limit` or the deadline passes;
    // the last reading.
    size_t resident_when_settled(size_t limit, std::chrono::steady_clock::time_point deadline) {
        size_t now = testing::resident_bytes(program.pid());
        while (now > limit && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            now = testing::resident_bytes(program.pid());
        }
        return now;
    }
};

// The shell page follows one key and is sent 150 changes of a megabyte each; every one is seen
// before the next is made, so each is really delivered.
TEST_F(PageEvents, DeliveredStorageChangesDoNotStayInTheProgramsMemory) {
    ASSERT_EQ(eval("main", R"(
        window.__seen = -1;
        window.__waiters = [];
        chrome.storage.onChanged.addListener((changes) => {
          const v = changes.bigValue && changes.bigValue.newValue;
          if (typeof v !== 'string') return;
          window.__seen = Number(v.slice(0, 8));
          window.__waiters = window.__waiters.filter((w) => !w());
        }, { keys: ['bigValue'] });
        window.__filler = 'x'.repeat(1024 * 1024);
        // Sets change `i` and resolves once the listener has seen it.
        window.__setAndSee = (i) => new Promise((resolve) => {
          window.__waiters.push(() => { if (window.__seen < i) return false; resolve(); return true; });
          chrome.storage.local.set({ bigValue: String(i).padStart(8, '0') + window.__filler });
        });
        await window.__VELMORA__.invoke('app_get_version');
        return true;
    )"), true);
    // A first change, so that what every change needs once (the store file, the buffers of the
    // first delivery) is in the baseline.
    ASSERT_EQ(eval("main", "await __setAndSee(0); return __seen;"), 0);
    const size_t start = testing::resident_bytes(program.pid());
    ASSERT_GT(start, 0u);

    constexpr int kChanges = 150, kBatch = 10;
    for (int first = 1; first <= kChanges; first += kBatch) {
        const int last = std::min(kChanges, first + kBatch - 1);
        const Json seen = eval("main", "for (let i = " + std::to_string(first) + "; i <= " + std::to_string(last) +
                                           "; ++i) await __setAndSee(i); return __seen;");
        ASSERT_EQ(seen, last) << program.output();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const size_t settled = resident_when_settled(start + 50 * kMiB, deadline);
    EXPECT_LE(settled, start + 50 * kMiB) << "resident " << settled / kMiB << " MiB, " << start / kMiB
                                          << " MiB at the start";
}

// Changes made faster than a page takes them: whatever the program folds on the way, the page
// that follows the key ends with the last value, and the page's old values stay in order.
TEST_F(PageEvents, APageSentChangesFasterThanItTakesThemEndsWithTheLastValue) {
    ASSERT_EQ(eval("main", R"(
        window.__last = null;
        window.__backwards = 0;
        chrome.storage.onChanged.addListener((changes) => {
          const c = changes.rapid;
          if (!c) return;
          if (c.oldValue !== undefined && c.newValue !== undefined && c.oldValue >= c.newValue) window.__backwards++;
          window.__last = c.newValue;
          const until = Date.now() + 2;
          while (Date.now() < until) {}  // a listener slower than the changes come
        }, { keys: ['rapid'], oldValue: true });
        await window.__VELMORA__.invoke('app_get_version');
        return true;
    )"), true);
    ASSERT_EQ(eval("sidebar", R"(
        const all = [];
        for (let i = 1; i <= 500; ++i) all.push(chrome.storage.local.set({ rapid: i }));
        await Promise.all(all);
        return true;
    )"), true);
    auto seen = program.wait_until("main", "return window.__last === 500;");
    ASSERT_TRUE(seen.has_value()) << seen.error() << "\n" << program.output();
    EXPECT_EQ(eval("main", "return window.__backwards;"), 0);
}

}  // namespace
}  // namespace velmora
