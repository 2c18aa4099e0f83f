#include "tools/browser/browser_tools.hpp"

#include <utility>

#include "brain/brain.hpp"
#include "shell/browser/tab_capture.hpp"
#include "tools/browser/page_actions.hpp"

namespace velmora {

namespace {

// Named coroutines: a tool's state lives in its frame, never in a lambda that outlives the call.
// Each await is a statement of its own: g++ 12 mishandles one inside a braced initialiser.
Task<ToolOutput> text_output(Task<std::string> task) {
    std::string text = co_await std::move(task);
    co_return ToolOutput{std::move(text), std::nullopt};
}

Task<ToolOutput> plain(std::string text) { co_return ToolOutput{std::move(text), std::nullopt}; }

Task<Result<TabCapture>> shell_capture(std::weak_ptr<Brain> weak, std::string label) {
    auto brain = weak.lock();
    if (!brain) co_return fail("the program is closing");
    co_return co_await capture_tab(brain->app, std::move(label));
}

Task<std::string> run_page_action(std::shared_ptr<Brain> brain, Browser& browser, std::string action, Json extra,
                                  PageRequestTiming timing) {
    co_return co_await page_action(*brain, browser, std::move(action), std::move(extra), timing);
}

Task<ToolOutput> run_screenshot(std::shared_ptr<Brain> brain, Browser& browser, Json settings, bool marks,
                                TabCaptureFn capture, PageRequestTiming timing) {
    co_return co_await screenshot_tool(*brain, browser, std::move(settings), marks, std::move(capture), timing);
}

Task<ToolOutput> run_upload(std::shared_ptr<Brain> brain, Json args, Json settings, UploadDeps deps) {
    std::string text = co_await upload_image_tool(*brain, std::move(args), std::move(settings), std::move(deps));
    co_return ToolOutput{std::move(text), std::nullopt};
}

struct Bound {
    std::shared_ptr<Brain> brain;
    BrowserToolOptions options;
};

}  // namespace

void add_browser_tools(ToolRegistry& registry, std::shared_ptr<Brain> brain, Browser& browser,
                       BrowserToolOptions options) {
    if (!options.capture) {
        std::weak_ptr<Brain> weak = brain;
        options.capture = [weak](std::string label) { return shell_capture(weak, std::move(label)); };
    }
    auto bound = std::make_shared<Bound>(Bound{std::move(brain), std::move(options)});

    registry.add("list_tabs", [&browser](Json, Json) { return plain(list_tabs_tool(browser)); });
    registry.add("open_tab", [&browser](Json args, Json) { return plain(open_tab_tool(browser, args)); });
    registry.add("switch_tab", [&browser](Json args, Json) { return plain(switch_tab_tool(browser, args)); });
    registry.add("close_tab", [&browser](Json args, Json) { return plain(close_tab_tool(browser, args)); });
    registry.add("get_current_url", [&browser](Json, Json) { return plain(get_current_url_tool(browser)); });
    registry.add("navigate", [bound, &browser](Json args, Json) {
        return text_output(navigate_tool(browser, std::move(args), bound->options.timings));
    });
    registry.add("go_back", [bound, &browser](Json, Json) {
        return text_output(go_back_tool(browser, bound->options.timings));
    });
    registry.add("wait", [bound](Json args, Json) { return text_output(wait_tool(std::move(args), bound->options.timings)); });

    registry.add("read_page", [bound, &browser](Json, Json) {
        return text_output(read_page_tool(*bound->brain, browser, bound->options.page_timing));
    });
    struct ActionShape {
        const char* tool;
        std::initializer_list<const char*> names;
        bool humanized;
    };
    static const ActionShape kActions[] = {
        {"click", {"index"}, true},
        {"fill", {"index", "text"}, true},
        {"select_option", {"index", "value"}, false},
        {"press_key", {"key"}, false},
        {"scroll", {"direction"}, false},
        {"click_at", {"x", "y"}, true},
        {"move_mouse", {"x", "y"}, false},
        {"find_text", {"query"}, false},
        {"read_selection", {}, false},
    };
    for (const auto& shape : kActions) {
        registry.add(shape.tool, [bound, &browser, &shape](Json args, Json settings) {
            Json extra = shape.humanized ? humanized_extra(args, settings, shape.names) : copied_args(args, shape.names);
            return text_output(
                run_page_action(bound->brain, browser, shape.tool, std::move(extra), bound->options.page_timing));
        });
    }

    registry.add("screenshot", [bound, &browser](Json, Json settings) {
        return run_screenshot(bound->brain, browser, std::move(settings), false, bound->options.capture,
                              bound->options.page_timing);
    });
    registry.add("screenshot_elements", [bound, &browser](Json, Json settings) {
        return run_screenshot(bound->brain, browser, std::move(settings), true, bound->options.capture,
                              bound->options.page_timing);
    });
    registry.add("upload_image", [bound, &browser](Json args, Json settings) {
        UploadDeps deps;
        deps.gate = bound->options.gate;
        deps.screenshot = [bound, &browser](Json s) {
            return run_screenshot(bound->brain, browser, std::move(s), false, bound->options.capture,
                                  bound->options.page_timing);
        };
        deps.set_file = [bound, &browser](Json extra) {
            return run_page_action(bound->brain, browser, "set_file", std::move(extra), bound->options.page_timing);
        };
        return run_upload(bound->brain, std::move(args), std::move(settings), std::move(deps));
    });
}

}  // namespace velmora
