#pragma once
// What the whole-program tests of the side panel share: the real program with its own home, a
// fake chat-completions server on 127.0.0.1 as the "custom" provider, scripts run in the panel
// as a person's clicks and keys, and pictures of the panel kept as test artifacts.
#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "test_paths.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

inline constexpr const char* kModel = "fake-model";
inline constexpr const char* kTitle = "Greeting the panel";

// One chunk of a streamed chat completion as OpenAI sends it.
inline Json chunk(Json delta, Json finish = nullptr) {
    return Json{{"id", "chatcmpl-e2e"},
                {"object", "chat.completion.chunk"},
                {"model", kModel},
                {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

inline std::string sse(const Json& payload) { return "data: " + dump_json(payload) + "\n\n"; }

inline FakeReply streamed_text(const std::string& text) {
    return FakeReply::sse_data({chunk({{"role", "assistant"}, {"content", text}}), chunk(Json::object(), "stop")});
}

// The title call after a turn is not streamed: every request without a scripted reply gets this.
inline FakeReply title_reply() {
    return FakeReply::json(200, {{"model", kModel},
                                 {"choices", Json::array({{{"index", 0},
                                                           {"message", {{"role", "assistant"}, {"content", kTitle}}},
                                                           {"finish_reason", "stop"}}})}});
}

// A tool call streamed in pieces: the name first, then the arguments split in two.
inline FakeReply streamed_tool_call(const std::string& id, const std::string& name, const Json& args) {
    const std::string text = dump_json(args);
    const size_t half = text.size() / 2;
    auto part = [&](Json function, bool first) {
        Json call{{"index", 0}, {"function", std::move(function)}};
        if (first) {
            call["id"] = id;
            call["type"] = "function";
        }
        Json delta{{"tool_calls", Json::array({std::move(call)})}};
        if (first) {
            delta["role"] = "assistant";
            delta["content"] = nullptr;
        }
        return chunk(std::move(delta));
    };
    return FakeReply::sse_data({part({{"name", name}, {"arguments", ""}}, true),
                                part({{"arguments", text.substr(0, half)}}, false),
                                part({{"arguments", text.substr(half)}}, false),
                                chunk(Json::object(), "tool_calls")});
}

// The streamed requests the fake got, in order (the title calls left out).
inline std::vector<Json> streamed_requests(const FakeProvider& fake) {
    std::vector<Json> out;
    for (const auto& r : fake.requests())
        if (const Json body = r.json(); body.is_object() && body.value("stream", false)) out.push_back(body);
    return out;
}

// The tool message of a request for the call id; null when there is none.
inline Json tool_message(const Json& request, const std::string& call_id) {
    for (const Json& m : request.value("messages", Json::array()))
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m;
    return nullptr;
}

inline std::filesystem::path artifact_dir() {
    std::filesystem::path dir = VELMORA_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

// Cuts one web view's rectangle out of a window snapshot.
inline bool crop_png(const std::filesystem::path& from, const std::filesystem::path& to, const Json& rect) {
    cairo_surface_t* whole = cairo_image_surface_create_from_png(from.c_str());
    if (cairo_surface_status(whole) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(whole);
        return false;
    }
    const int w = rect["w"].get<int>(), h = rect["h"].get<int>();
    cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(part);
    cairo_set_source_surface(cr, whole, -rect["x"].get<double>(), -rect["y"].get<double>());
    cairo_paint(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(part, to.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(part);
    cairo_surface_destroy(whole);
    return ok;
}

// The last element matching a selector, as script text.
// A page script's helper that sets a field as typing or choosing would: set(id, value, event).
inline constexpr const char* kSetField = R"(
        const set = (id, value, event) => {
          const e = document.getElementById(id);
          e.value = value;
          e.dispatchEvent(new Event(event, { bubbles: true }));
        };)";

inline std::string last(const std::string& selector) {
    return "[...document.querySelectorAll(" + dump_json(Json(selector)) + ")].pop()";
}

class PanelProgram : public ::testing::Test {
protected:
    TempDir home;
    FakeProvider fake;
    std::unique_ptr<Program> program;
    std::map<std::string, std::string> program_env;  // set before start()

    void SetUp() override { fake.always(title_reply()); }
    void TearDown() override { program.reset(); }

    void start() {
        Program::Options options;
        options.home = home.path();
        options.env = program_env;
        program = std::make_unique<Program>(options);
        auto started = program->start();
        ASSERT_TRUE(started.has_value()) << started.error();
        ASSERT_TRUE(wait_until("main", "return document.querySelectorAll('.tab').length === 1;"));
        // The brain answers the panel's greeting once its start-up (the stored state's migration
        // among it) is done; writing settings before that could be overwritten by it.
        ASSERT_TRUE(wait_for_text("sidebar", "#status", "Ready"));
    }
    void restart() {
        auto code = program->quit();
        ASSERT_TRUE(code.has_value()) << code.error();
        ASSERT_EQ(*code, 0) << program->output();
        program.reset();
        start();
    }

    Json eval(const std::string& label, const std::string& body) {
        auto r = program->eval(label, body);
        EXPECT_TRUE(r.has_value()) << label << ": " << (r ? "" : r.error()) << "\n" << body;
        return r ? *r : Json();
    }
    ::testing::AssertionResult wait_until(const std::string& label, const std::string& body,
                                          std::chrono::milliseconds t = 30s) {
        auto r = program->wait_until(label, body, t);
        if (r) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << label << ": " << r.error() << "\n" << body << "\n" << program->output();
    }
    std::string text_of(const std::string& label, const std::string& selector) {
        const Json t = eval(label, "const e = " + last(selector) + "; return e ? e.textContent : null;");
        return t.is_string() ? t.get<std::string>() : "<none>";
    }
    ::testing::AssertionResult wait_for_text(const std::string& label, const std::string& selector,
                                             const std::string& want) {
        auto r = wait_until(label, "const e = " + last(selector) + "; return !!e && e.textContent === " +
                                       dump_json(Json(want)) + ";");
        if (!r) r << "\nit shows: " << text_of(label, selector);
        return r;
    }
    // The custom provider on the fake, under the ask mode, stored as the panel would store it.
    void use_the_fake(Json custom) {
        const Json settings{{"provider", "custom"},
                            {"custom", std::move(custom)},
                            {"models", {{"custom", kModel}}},
                            {"permissionMode", "ask"}};
        eval("sidebar", "await chrome.storage.local.set({ settings: " + dump_json(settings) + " }); return true;");
    }

    // Types into the panel and sends with the Send button, or with Enter in the box.
    void send(const std::string& text, bool with_enter = false) {
        const std::string press = with_enter
            ? "p.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));"
            : "document.getElementById('send').click();";
        eval("sidebar", "const p = document.getElementById('prompt'); p.focus(); p.value = " + dump_json(Json(text)) +
                            "; p.dispatchEvent(new Event('input', { bubbles: true })); " + press + " return true;");
    }
    void open_options() {
        ASSERT_TRUE(program->request(Json{{"op", "tray-menu"}, {"id", "settings"}}).has_value());
        wait_for_options_window();
    }
    void wait_for_options_window() {
        auto has_window = [&] {
            auto labels = program->request(Json{{"op", "labels"}});
            if (labels)
                for (const Json& l : *labels)
                    if (l == "options") return true;
            return false;
        };
        for (int i = 0; i < 400 && !has_window(); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(wait_until("options", "return document.readyState === 'complete' && !!document.body.dataset.section;"));
    }
    // The settings window at the main window's size, pictured into the artifact folder as
    // options-{name}.png: from the top, or with the element `scroll_to` names in view.
    void snapshot_options(const std::string& name, const std::string& scroll_to = "") {
        ASSERT_TRUE(program->request(Json{{"op", "resize"}, {"label", "options"}, {"width", 1360}, {"height", 900}})
                        .has_value());
        ASSERT_TRUE(wait_until("options", "return window.innerWidth === 1360 && window.innerHeight === 900;"));
        // Two frames after the scroll, so the engine has painted what the section shows now.
        const std::string scroll = scroll_to.empty()
                                       ? std::string("window.scrollTo(0, 0);")
                                       : "document.querySelector(" + dump_json(Json(scroll_to)) + ").scrollIntoView();";
        eval("options", scroll +
                            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                            "return true;");
        auto shot = program->request(Json{{"op", "snapshot"},
                                          {"label", "options"},
                                          {"path", (artifact_dir() / ("options-" + name + ".png")).string()}});
        ASSERT_TRUE(shot.has_value()) << shot.error();
        EXPECT_EQ((*shot)["width"], 1360);
    }
    // The main window's picture, and the side panel's part of it, into the artifact folder.
    void snapshot_sidebar(const std::string& name) {
        const std::filesystem::path whole = artifact_dir() / ("main-" + name);
        const std::filesystem::path panel = artifact_dir() / name;
        std::filesystem::remove(panel);
        auto snap = program->request(Json{{"op", "snapshot"}, {"label", "main"}, {"path", whole.string()}});
        ASSERT_TRUE(snap.has_value()) << snap.error();
        auto rect = program->request(Json{{"op", "rect"}, {"label", "sidebar"}});
        ASSERT_TRUE(rect.has_value()) << rect.error();
        ASSERT_TRUE(crop_png(whole, panel, *rect));
        ASSERT_TRUE(std::filesystem::exists(panel));
        EXPECT_GT(std::filesystem::file_size(panel), 0u);
    }
};

}  // namespace velmora::testing
