#include "tools/browser/page_actions.hpp"

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "shell/app_state.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string answer_data_text(const Json& answer) {
    const Json* data = json_member(answer, "data");
    if (!data) return "undefined";
    if (data->is_string()) return data->get<std::string>();
    return dump_json(*data);
}

}  // namespace

Json copied_args(const Json& args, std::initializer_list<const char*> names) {
    Json out = Json::object();
    for (const char* name : names) {
        const Json* v = json_member(args, name);
        out[name] = v ? *v : Json();
    }
    return out;
}

Json humanized_extra(const Json& args, const Json& settings, std::initializer_list<const char*> names) {
    Json out = copied_args(args, names);
    bool human = false;
    if (const Json* h = json_member(args, "human"); h && !h->is_null()) {
        human = is_truthy(*h);
    } else {
        const Json* on = json_member(settings, "humanize");
        const Json* speed = json_member(settings, "humanizeSpeed");
        const bool instant = speed && speed->is_string() && speed->get_ref<const std::string&>() == "instant";
        human = on && is_truthy(*on) && !instant;
    }
    if (!human) return out;
    out["human"] = true;
    const Json* speed = json_member(args, "speed");
    if (speed && is_truthy(*speed)) {
        out["speed"] = *speed;
    } else {
        const Json* setting = json_member(settings, "humanizeSpeed");
        out["speed"] = setting ? *setting : Json();
    }
    return out;
}

Task<std::string> page_action(Brain& brain, Browser& browser, std::string action, Json extra,
                              PageRequestTiming timing) {
    const Json tab = active_tab(browser);
    const auto id = tab_id_arg(tab);
    if (!id) co_return std::string("No active tab found.");
    if (is_unactionable_page(tab))
        co_return fmt::format("This isn't a page I can act on (currently {}). Ask the user to open a normal website first.",
                              current_page_label(tab));
    Json request = Json::object();
    request["action"] = action;
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    const Json answer =
        co_await request_page(brain.app, browser, static_cast<uint64_t>(*id), std::move(request), timing);
    if (answer.is_null()) co_return std::string("No response from the page.");
    const Json* ok = json_member(answer, "ok");
    if (ok && is_truthy(*ok)) co_return answer_data_text(answer);
    co_return "Error: " + field_to_js_string(answer, "error");
}

std::vector<std::string> element_lines(const Json& elements) {
    std::vector<std::string> out;
    if (!elements.is_array()) return out;
    out.reserve(elements.size());
    for (const auto& e : elements) out.push_back(e.is_null() ? std::string() : js_string(e));
    return out;
}

std::map<int64_t, std::string> parse_element_labels(const std::vector<std::string>& lines) {
    std::map<int64_t, std::string> labels;
    for (const auto& line : lines) {
        std::string_view s = line;
        if (!s.starts_with("[")) continue;
        size_t i = 1;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        if (i == 1 || i >= s.size()) continue;
        int64_t index = 0;
        bool overflow = false;
        for (size_t k = 1; k < i && !overflow; ++k) {
            const int digit = s[k] - '0';
            if (index > (INT64_MAX - digit) / 10) overflow = true;
            else index = index * 10 + digit;
        }
        if (overflow || s[i] != ']') continue;
        size_t j = i + 1;
        if (j >= s.size() || !is_space(s[j])) continue;
        while (j < s.size() && is_space(s[j])) ++j;
        if (j >= s.size() || s[j] != '<') continue;
        const size_t close = s.find('>', j + 1);
        if (close == std::string_view::npos) continue;
        std::string_view rest = s.substr(close + 1);
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        if (rest.find_first_of("\r\n") != std::string_view::npos) continue;
        while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
        labels[index] = std::string(rest);
    }
    return labels;
}

Task<std::string> read_page_tool(Brain& brain, Browser& browser, PageRequestTiming timing) {
    brain.element_labels.with([](std::map<int64_t, std::string>& m) { m.clear(); });
    const Json tab = active_tab(browser);
    const auto id = tab_id_arg(tab);
    if (!id) co_return std::string("No active tab found.");
    if (is_unactionable_page(tab))
        co_return fmt::format(
            "There's no web page open to read (currently {}). Ask the user to open a website in the browser, or paste "
            "the page's URL or text, and I'll read it.",
            current_page_label(tab));
    Json request = Json::object();
    request["action"] = "read_page";
    const Json answer =
        co_await request_page(brain.app, browser, static_cast<uint64_t>(*id), std::move(request), timing);
    if (answer.is_null()) co_return std::string("Could not read the page: no response.");
    const Json* ok = json_member(answer, "ok");
    if (!answer.is_object() || !ok || is_falsy(*ok))
        co_return fmt::format("Could not read the page: {}.", field_to_js_string(answer, "error"));
    const Json* data_member = json_member(answer, "data");
    const Json data = data_member ? *data_member : Json();
    const Json* elements = json_member(data, "elements");
    const std::vector<std::string> lines = elements && elements->is_array() ? element_lines(*elements)
                                                                            : std::vector<std::string>{};
    auto labels = parse_element_labels(lines);
    brain.element_labels.with([&labels](std::map<int64_t, std::string>& m) { m = std::move(labels); });

    std::string list;
    for (size_t i = 0; i < lines.size() && i < kReadPageElementLines; ++i) {
        if (i) list += "\n";
        list += lines[i];
    }
    if (list.empty()) list = "(none found)";
    const std::string more = lines.size() > kReadPageElementLines
                                 ? fmt::format("\n…({} more elements)", lines.size() - kReadPageElementLines)
                                 : std::string();
    const Json* text_member = json_member(data, "text");
    const std::string text = text_member && is_truthy(*text_member) ? js_string(*text_member) : "(no visible text)";
    co_return fmt::format("URL: {}\nTitle: {}\n\nInteractive elements:\n{}\n{}\n\nVisible text (truncated):\n{}",
                          field_to_js_string(data, "url"), field_to_js_string(data, "title"), list, more, text);
}

}  // namespace velmora
