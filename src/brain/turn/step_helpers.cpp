#include "brain/turn/step_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

void append_canonical(std::string& out, const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            out += dump_json(Json(std::string(members[i].first)));
            out += ':';
            append_canonical(out, *members[i].second);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            append_canonical(out, value[i]);
        }
        out += ']';
    } else {
        out += dump_json(value);
    }
}

double uniform_unit() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

Json tool_results_message(const Json& messages) {
    if (!messages.is_array()) return messages;
    Json copy = messages;
    size_t tools = 0, users = 0;
    for (size_t i = copy.size(); i-- > 0;) {
        Json& message = copy[i];
        const Json* role = json_member(message, "role");
        if (!role || !role->is_string()) continue;
        if (*role == "tool") {
            ++tools;
            Json results = Json::array();
            const Json* old = json_member(message, "results");
            if (old && old->is_array()) {
                for (const Json& entry : *old) {
                    if (!entry.is_object() && !entry.is_null()) {
                        results.push_back(entry);
                        continue;
                    }
                    Json e = entry.is_null() ? Json::object() : entry;
                    const Json* content = json_member(e, "content");
                    e["content"] = std::string(utf8_prefix(content ? value_to_string(*content) : "", kToolResultChars));
                    if (tools >= 3) e.erase("image");
                    results.push_back(std::move(e));
                }
            }
            message["results"] = std::move(results);
        } else if (*role == "user") {
            ++users;
            const Json* images = json_member(message, "images");
            if (users >= 5 && images && !images->is_null()) message.erase("images");
        }
    }
    return copy;
}

std::string cut_tool_text(std::string text, size_t limit) {
    const size_t chars = utf8_length(text);
    if (chars <= limit) return text;
    const auto note = [](size_t dropped) { return fmt::format("\n\u2026({} more chars truncated)", dropped); };
    // The note counts in the limit. Its length is taken for the count of every character, so
    // the true count, never longer, fits the room left for it.
    const size_t note_chars = utf8_length(note(chars));
    if (note_chars >= limit) return std::string(utf8_prefix(text, limit));
    const size_t kept = limit - note_chars;
    std::string out(utf8_prefix(text, kept));
    out += note(chars - kept);
    return out;
}

std::optional<Json> cut_off_call_result(const ToolCall& call) {
    if (!call.args_error) return std::nullopt;
    return Json{{"id", call.id}, {"name", call.name}, {"content", *call.args_error}};
}

std::string tool_call_signature(std::string_view name, const Json& args) {
    std::string out(name);
    out += '|';
    if (args.is_object() || args.is_array()) append_canonical(out, args);
    else out += "{}";
    return out;
}

std::string repeat_call_note(std::string_view name, uint32_t count) {
    if (count == 2)
        return fmt::format(
            "\n\n[Note: you have now called {} with these exact arguments {} times. If the result is not changing, "
            "repeating it will not help \u2014 re-read the current page state and adjust your arguments or try a "
            "different tool.]",
            name, count);
    if (count >= 3)
        return fmt::format(
            "\n\n[Stop and rethink: this is call #{} of {} with identical arguments and it is not making progress. Do "
            "NOT call it again the same way. Diagnose why it is failing (wrong element/index, page not loaded, wrong "
            "page, or the goal needs a different path), then either take a fundamentally different action or tell the "
            "user concretely what is blocking you and what you have tried.]",
            count, name);
    return "";
}

bool is_paced_tool(std::string_view name) {
    for (std::string_view t : {"click", "click_at", "fill", "select_option", "press_key", "scroll"})
        if (name == t) return true;
    return false;
}

std::chrono::milliseconds humanize_target(const Json& settings, double r) {
    const Json* humanize = json_member(settings, "humanize");
    if (!humanize || is_falsy(*humanize)) return std::chrono::milliseconds(0);
    const Json* speed_value = json_member(settings, "humanizeSpeed");
    const std::string speed = speed_value && speed_value->is_string() ? speed_value->get<std::string>() : "";
    if (speed == "instant") return std::chrono::milliseconds(0);
    const double lo = speed == "slow" ? 600 : 250;
    const double hi = speed == "slow" ? 1200 : 650;
    return std::chrono::milliseconds(static_cast<int64_t>(std::round(lo + r * (hi - lo))));
}

Task<void> humanize_pause(std::function<bool()> stopped, Json settings, std::chrono::milliseconds tick) {
    const std::chrono::milliseconds target = humanize_target(settings, uniform_unit());
    if (target.count() == 0) co_return;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stopped && stopped()) co_return;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) >= target)
            co_return;
        co_await sleep_for(tick);
    }
}

}  // namespace velmora
