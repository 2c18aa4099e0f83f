// The clipboard tools against the real clipboard of the session's X display, with another
// program on the display at the other end.
#include "tools/desktop/clipboard_tools.hpp"

#include <gtk/gtk.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/child_process.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace velmora {
namespace {

// GTK on this thread, as on the program's main thread: the default main context serves the
// clipboard to other programs while the tools' coroutines run on the runtime.
struct ClipboardTools : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    Runtime rt{2, 1};
    UiQueue ui{nullptr};
    Clipboard clipboard{ui};

    // Runs the task on the runtime while this thread drives GTK.
    template <class T>
    T run(Task<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(rt.context()), std::move(task), [&done](std::exception_ptr e, T value) {
            if (e) done.set_exception(e);
            else done.set_value(std::move(value));
        });
        while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // Not blocking: the runtime's answer arrives through the future, not the main loop.
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
        return result.get();
    }
};

// 100000 characters of one, two, three and four bytes.
std::string long_text() {
    std::string text;
    for (int i = 0; i < 25000; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    return text;
}

Task<Result<CompletedChild>> read_with_helper() {
    ChildOptions o;
    o.program = VELMORA_CLIPBOARD_HELPER;
    o.args = {"read"};
    co_return co_await run_child(o, std::chrono::seconds(60));
}

TEST_F(ClipboardTools, SetTextIsWhatAnotherProgramReads) {
    const std::string text = long_text();
    EXPECT_EQ(run(set_clipboard_tool(clipboard, {{"text", text}})).text, "Clipboard set.");
    auto read = run(read_with_helper());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->status.code, 0) << read->err.kept;
    EXPECT_EQ(read->out.kept.size(), text.size());
    EXPECT_TRUE(read->out.kept == text);
    // Read back by this program too.
    EXPECT_TRUE(run(read_clipboard_tool(clipboard)).text == text);
}

Task<std::optional<std::string>> first_line(ChildProcess& child) {
    LineReader lines(*child.stdout_pipe());
    co_return co_await lines.next_line();
}

TEST_F(ClipboardTools, ReadsWhatAnotherProgramHolds) {
    testing::TempDir dir;
    const std::string text = long_text();
    testing::write_text_file(dir / "text", text);
    ChildOptions o;
    o.program = VELMORA_CLIPBOARD_HELPER;
    o.args = {"hold", (dir / "text").string()};
    o.stderr_stream = ChildStream::null;
    auto helper = ChildProcess::start(rt.executor(), o);
    ASSERT_TRUE(helper.has_value()) << helper.error();
    ASSERT_EQ(run(first_line(*helper)), std::optional<std::string>("ready"));
    const ToolOutput out = run(read_clipboard_tool(clipboard));
    EXPECT_EQ(out.text.size(), text.size());
    EXPECT_TRUE(out.text == text);
    EXPECT_FALSE(out.image.has_value());
}

TEST_F(ClipboardTools, EmptyTextEmptiesTheClipboard) {
    EXPECT_EQ(run(set_clipboard_tool(clipboard, {{"text", "something"}})).text, "Clipboard set.");
    EXPECT_EQ(run(set_clipboard_tool(clipboard, Json::object())).text, "Clipboard set.");
    EXPECT_EQ(run(read_clipboard_tool(clipboard)).text, "(clipboard empty)");
}

}  // namespace
}  // namespace velmora
