#include "cloud/cloud_mirror.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "util/js_string.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

constexpr size_t kTitleChars = 400;
constexpr size_t kToolChars = 80;
constexpr size_t kTextChars = 2000;
constexpr size_t kLongTextChars = 4000;

const Json& member(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

bool truthy_member(const Json& object, std::string_view key) { return is_truthy(member(object, key)); }

// A member's text when it is truthy, else the other member's.
const Json& either(const Json& object, std::string_view first, std::string_view second) {
    return truthy_member(object, first) ? member(object, first) : member(object, second);
}

std::string type_of(const Json& event) { return json_string_member(event, "type").value_or(""); }

Json step_object(const Json& element, size_t position) {
    Json out = Json::object();
    if (is_falsy(element)) {
        out["index"] = position + 1;
        out["title"] = mirror_text_cut(element, kTitleChars);
        out["tool"] = mirror_text_cut(element, kToolChars);
        out["status"] = "pending";
        return out;
    }
    out["index"] = truthy_member(element, "index") ? member(element, "index") : Json(position + 1);
    out["title"] = mirror_text_cut(either(element, "title", "text"), kTitleChars);
    out["tool"] = mirror_text_cut(member(element, "tool"), kToolChars);
    const Json& status = member(element, "status");
    if (status.is_string() && status.get_ref<const std::string&>() == "active") out["status"] = "running";
    else if (is_truthy(status)) out["status"] = status;
    else out["status"] = "pending";
    return out;
}

Json final_status(const MirrorState& mirror, const Json& event) {
    if (mirror.killed) return "killed";
    if (truthy_member(event, "reason")) return member(event, "reason");
    if (mirror.errored) return "failed";
    return "succeeded";
}

// The message of a conversation row, or none when the type has none or its condition fails.
std::optional<std::pair<std::string, Json>> conversation_row(const std::string& type, const Json& event) {
    if (type == "plan") {
        const Json& steps = member(event, "steps");
        if (is_truthy(steps) && !steps.is_array()) return std::nullopt;
        Json data = Json::object();
        data["objective"] = mirror_cut_utf16(value_to_string_or_empty(member(event, "objective")), kTextChars);
        data["steps"] = is_truthy(steps) ? mirror_steps_list(steps) : Json::array();
        return std::pair{std::string("task_planned"), std::move(data)};
    }
    if (type == "tool") {
        Json data = Json::object();
        data["step"] = mirror_step_value(event);
        data["tool"] = mirror_text_cut(member(event, "name"), kToolChars);
        std::string input = "{}";
        if (truthy_member(event, "label")) input = value_to_string(member(event, "label"));
        else if (truthy_member(event, "args")) input = dump_json(member(event, "args"));
        data["input"] = mirror_cut_utf16(input, kTextChars);
        return std::pair{std::string("tool_started"), std::move(data)};
    }
    if (type == "info" || (type == "thinking_done" && truthy_member(event, "text"))) {
        Json data = Json::object();
        data["step"] = type == "info" ? Json(0) : mirror_step_value(event);
        data["thought"] = mirror_text_cut(member(event, "text"), kTextChars);
        data["decision"] = "continue";
        return std::pair{std::string("agent_reflection"), std::move(data)};
    }
    if (type == "error") {
        Json data = Json::object();
        data["step"] = 0;
        data["attempt"] = 1;
        data["max_attempts"] = 1;
        data["error"] = mirror_text_cut(either(event, "text", "message"), kTextChars);
        return std::pair{std::string("error_retry"), std::move(data)};
    }
    if (type == "budget") {
        Json data = Json::object();
        data["spent_micro_eur"] = mirror_micro_eur(member(event, "spentEuro"));
        data["budget_micro_eur"] = mirror_micro_eur(member(event, "budgetEuro"));
        return std::pair{std::string("cost_update"), std::move(data)};
    }
    if ((type == "assistant" || type == "assistant_done") && truthy_member(event, "text")) {
        Json data = Json::object();
        data["text"] = mirror_text_cut(member(event, "text"), kLongTextChars);
        data["done"] = true;
        return std::pair{std::string("assistant_text"), std::move(data)};
    }
    if (type == "tool_result") {
        bool ok = true;
        if (truthy_member(event, "rejected")) ok = false;
        else if (const Json& given = member(event, "ok"); given.is_boolean()) ok = given.get<bool>();
        Json data = Json::object();
        data["step"] = mirror_step_value(event);
        data["tool"] = mirror_text_cut(member(event, "name"), kToolChars);
        data["ok"] = ok;
        data["output"] = mirror_text_cut(either(event, "content", "text"), kLongTextChars);
        data["files"] = Json::array();
        return std::pair{std::string("tool_output"), std::move(data)};
    }
    return std::nullopt;
}

}  // namespace

Json mirror_event_json(const MirrorEvent& event) {
    Json out = Json::object();
    out["type"] = "event";
    out["session"] = event.session;
    out["seq"] = event.seq;
    out["kind"] = event.kind;
    out["data"] = event.data;
    return out;
}

std::optional<MirrorEvent> build_mirror_event(std::optional<MirrorState>& mirror, std::string kind, Json data) {
    if (!mirror) return std::nullopt;
    ++mirror->seq;
    return MirrorEvent{mirror->session, mirror->seq, std::move(kind), std::move(data)};
}

std::vector<MirrorEvent> cloud_mirror_events(std::optional<MirrorState>& mirror, const Json& event) {
    std::vector<MirrorEvent> out;
    if (!mirror || !event.is_object()) return out;
    auto build = [&](std::string kind, Json data) {
        if (auto m = build_mirror_event(mirror, std::move(kind), std::move(data))) out.push_back(std::move(*m));
    };
    const std::string type = type_of(event);

    if (type == "confirm_resolved") {
        Json data = Json::object();
        data["approval_id"] = member(event, "id");
        data["decision"] = truthy_member(event, "approved") ? "approve" : "deny";
        data["resolved_by"] = "desktop";
        build("approval_resolved", std::move(data));
        return out;
    }
    if (type == "turn_done") {
        const Json& conv = member(event, "conv");
        if (mirror->conversation && !mirror->conversation->empty() && conv.is_string() &&
            conv.get_ref<const std::string&>() == *mirror->conversation) {
            Json data = Json::object();
            data["status"] = final_status(*mirror, event);
            data["summary"] = "";
            data["files"] = Json::array();
            build("final_complete", std::move(data));
            mirror.reset();
            return out;
        }
    }
    if (type == "error") mirror->errored = true;
    if (type == "confirm" && mirror_conv_matches(mirror, event)) {
        const Json& action = member(event, "action");
        const Json& host = member(event, "host");
        Json data = Json::object();
        data["approval_id"] = member(event, "id");
        data["kind"] = host.is_string() && host.get_ref<const std::string&>() == "system" ? "system" : "browser";
        data["tool"] = truthy_member(action, "name") ? member(action, "name") : Json("");
        data["summary"] = truthy_member(action, "label") ? member(action, "label") : Json("");
        build("approval_request", std::move(data));
        return out;
    }
    if (!mirror_conv_matches(mirror, event)) return out;
    if (auto row = conversation_row(type, event)) build(std::move(row->first), std::move(row->second));
    return out;
}

bool mirror_conv_matches(const std::optional<MirrorState>& mirror, const Json& event) {
    if (!mirror || !mirror->conversation) return false;
    const Json& conv = member(event, "conv");
    return conv.is_string() && conv.get_ref<const std::string&>() == *mirror->conversation;
}

std::string mirror_cut_utf16(std::string_view text, size_t n) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Char c = decode_utf8_at(text, i);
        const size_t width = c.valid && c.code_point > 0xFFFF ? 2 : 1;
        if (units + width > n) break;
        units += width;
        i += c.size;
    }
    return std::string(text.substr(0, i));
}

std::string mirror_text_cut(const Json& value, size_t n) { return mirror_cut_utf16(value_to_string(value), n); }

Json mirror_step_value(const Json& event) {
    const Json& step = member(event, "step");
    return is_truthy(step) ? step : Json(0);
}

Json mirror_micro_eur(const Json& value) {
    const double x = value_to_number(value);
    if (std::isnan(x)) return 0;
    if (std::isinf(x)) return nullptr;
    const double micro = std::floor(x * 1000000.0 + 0.5);
    // Compared as doubles: 2^63 itself is already out of range.
    if (micro >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (micro < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(micro);
}

Json mirror_steps_list(const Json& steps) {
    Json out = Json::array();
    if (!steps.is_array()) return out;
    for (size_t i = 0; i < steps.size(); ++i) out.push_back(step_object(steps[i], i));
    return out;
}

void CloudLinkMirror::mirror_brain_event(Json event) {
    link_.with([&](CloudLinkState& link) {
        if (!link.mirror || !link.outbox_sender || link.outbox_sender->closed()) return;
        // A message the queue no longer takes (it closed meanwhile) is dropped.
        for (const MirrorEvent& message : cloud_mirror_events(link.mirror, event))
            link.outbox_sender->push(dump_json(mirror_event_json(message)));
    });
}

}  // namespace velmora
