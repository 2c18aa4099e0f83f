// Message dialogs as the person at this computer meets them: real GTK windows on the session's
// display, answered by their buttons, by their close button, or taken down by whoever asked.
#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

Task<std::optional<bool>> wait_answer(OneShotReceiver<bool> answer) { co_return co_await answer.get(); }
Task<std::optional<FolderAnswer>> wait_folder(OneShotReceiver<FolderAnswer> answer) { co_return co_await answer.get(); }

// The texts of a dialog's buttons, in the order GTK lays them out.
std::vector<std::string> button_texts(GtkWidget* dialog) {
    std::vector<std::string> out;
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_BUTTON(c->data)) out.push_back(gtk_button_get_label(GTK_BUTTON(c->data)));
    g_list_free(children);
    return out;
}

// GTK on this thread, as on the program's main thread, the askers on the runtime.
struct Dialogs : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    Runtime rt{2, 1};
    UiQueue ui{nullptr};
    MessageDialogs dialogs{ui};

    // Runs GTK until done() holds; false when the deadline passed.
    bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
        return true;
    }

    // The shown toplevel window with this title, if there is one now.
    static GtkWidget* window_titled_now(const std::string& title) {
        GtkWidget* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
            if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
        }
        g_list_free(all);
        return found;
    }

    // The same, once GTK shows it.
    GtkWidget* window_titled(const std::string& title) {
        GtkWidget* found = nullptr;
        iterate_until([&] { return (found = window_titled_now(title)) != nullptr; });
        return found;
    }

    std::future<std::optional<bool>> show(std::string title, std::string text = "Text of the question") {
        OpenedDialog opened = dialogs.show(rt.executor(), DialogRequest{std::move(title), std::move(text), "Run it", "Don't run it"});
        last_id = opened.id;
        return asio::co_spawn(asio::make_strand(rt.context()), wait_answer(std::move(opened.answer)), asio::use_future);
    }

    std::optional<bool> answer_of(std::future<std::optional<bool>>& answer) {
        EXPECT_TRUE(iterate_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        return answer.get();
    }

    uint64_t last_id = 0;
};

TEST_F(Dialogs, ADialogShowsTheCallersWordsAndOnlyItsConfirmingButtonApproves) {
    struct Case {
        const char* press;
        bool approved;
    };
    for (const Case& c : std::initializer_list<Case>{{"Run it", true}, {"Don't run it", false}}) {
        auto answer = show(std::string("Question ") + c.press, "Your AI Velmora account asked to run this:\n\nls");
        GtkWidget* window = window_titled(std::string("Question ") + c.press);
        ASSERT_TRUE(window) << c.press;
        EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(window));
        EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(window))) << "nothing else of the program waits for it";
        const auto buttons = button_texts(window);
        EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Run it"), buttons.end());
        EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Don't run it"), buttons.end());
        ASSERT_EQ(dialogs.open_dialogs().size(), 1u);
        EXPECT_EQ(dialogs.open_dialogs()[0].request.text, "Your AI Velmora account asked to run this:\n\nls");
        ASSERT_TRUE(dialogs.answer(c.press));
        EXPECT_EQ(answer_of(answer), c.approved) << c.press;
        EXPECT_TRUE(dialogs.open_dialogs().empty());
        EXPECT_TRUE(iterate_until([&] { return !window_titled_now(std::string("Question ") + c.press); }));
    }
    EXPECT_FALSE(dialogs.answer("Run it")) << "nothing left to answer";
}

TEST_F(Dialogs, ClosingTheWindowRefuses) {
    auto answer = show("Closed by its window button");
    GtkWidget* window = window_titled("Closed by its window button");
    ASSERT_TRUE(window);
    gtk_window_close(GTK_WINDOW(window));
    EXPECT_EQ(answer_of(answer), false);
    EXPECT_TRUE(dialogs.open_dialogs().empty());
}

TEST_F(Dialogs, TheAskerTakesItDownAndThatRefuses) {
    auto answer = show("Taken down");
    ASSERT_TRUE(window_titled("Taken down"));
    dialogs.close(last_id);
    EXPECT_EQ(answer_of(answer), false);
    EXPECT_TRUE(iterate_until([&] { return !window_titled_now("Taken down"); })) << "the window is gone";
    // Taken down before GTK ever showed it: no window comes up at all.
    auto early = show("Never shown");
    dialogs.close(last_id);
    EXPECT_EQ(answer_of(early), false);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(window_titled_now("Never shown"));
}

TEST_F(Dialogs, SeveralDialogsAreOpenAtOnceEachWithItsOwnAnswer) {
    auto first = show("First");
    auto second = show("Second");
    ASSERT_TRUE(window_titled("First"));
    ASSERT_TRUE(window_titled("Second"));
    ASSERT_TRUE(dialogs.answer("Don't run it"));  // the newest
    EXPECT_EQ(answer_of(second), false);
    ASSERT_TRUE(dialogs.answer("Run it"));
    EXPECT_EQ(answer_of(first), true);
}

TEST_F(Dialogs, AFolderChooserAnswersOnlyWithAFolderChosenInIt) {
    const auto folder = std::filesystem::temp_directory_path();
    struct Case {
        const char* title;
        gint response;  // the chooser's own answer; 0: the test hook answers with the folder
        FolderAnswer::Kind want;
    };
    for (const Case& c : std::initializer_list<Case>{{"Chosen by the hook", 0, FolderAnswer::Kind::local},
                                                      {"Chosen in the window", GTK_RESPONSE_ACCEPT, FolderAnswer::Kind::local},
                                                      {"Cancelled", GTK_RESPONSE_CANCEL, FolderAnswer::Kind::none}}) {
        SCOPED_TRACE(c.title);
        OpenedFolderChooser opened = dialogs.choose_folder(rt.executor(), c.title);
        auto answer = asio::co_spawn(asio::make_strand(rt.context()), wait_folder(std::move(opened.answer)), asio::use_future);
        GtkWidget* window = window_titled(c.title);
        ASSERT_TRUE(window);
        EXPECT_EQ(dialogs.open_folder_choosers(), std::vector<std::string>{c.title});
        if (c.response == 0) {
            ASSERT_TRUE(dialogs.answer_folder(folder.string()));
        } else {
            ASSERT_TRUE(GTK_IS_FILE_CHOOSER(window));
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(window), folder.c_str());
            iterate_until([] { return false; }, 300ms);  // the folder loads
            gtk_dialog_response(GTK_DIALOG(window), c.response);
        }
        ASSERT_TRUE(iterate_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        const auto got = answer.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(static_cast<int>(got->kind), static_cast<int>(c.want));
        if (c.want == FolderAnswer::Kind::local) EXPECT_EQ(got->path, folder.string());
        EXPECT_TRUE(dialogs.open_folder_choosers().empty());
        EXPECT_TRUE(iterate_until([&] { return !window_titled_now(c.title); })) << "the chooser is gone";
    }
    EXPECT_FALSE(dialogs.answer_folder(folder.string())) << "nothing left to answer";
}

Task<FolderAnswer> ask_briefly(MessageDialogs& dialogs) { co_return co_await ask_for_folder(dialogs, "Too slow", 200ms); }

TEST_F(Dialogs, AFolderChooserLeftUnansweredPastItsLimitIsTakenDownWithNoAnswer) {
    auto answer = asio::co_spawn(asio::make_strand(rt.context()), ask_briefly(dialogs), asio::use_future);
    ASSERT_TRUE(window_titled("Too slow"));
    ASSERT_TRUE(iterate_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(static_cast<int>(answer.get().kind), static_cast<int>(FolderAnswer::Kind::none));
    EXPECT_TRUE(dialogs.open_folder_choosers().empty());
    EXPECT_TRUE(iterate_until([&] { return !window_titled_now("Too slow"); }));
    EXPECT_FALSE(dialogs.answer_folder("/tmp")) << "a late answer reaches nobody";
}

}  // namespace
}  // namespace velmora
