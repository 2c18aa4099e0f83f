#include "support/fake_mcp_server_http.hpp"

#include <utility>

namespace velmora::testing {

namespace {

Json notification() {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};
}

Json result_for(const std::string& method, const Json& params) {
    if (method == "initialize")
        return Json{{"protocolVersion", "2024-11-05"},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", "fake-mcp-http"}, {"version", "1"}}}};
    if (method == "tools/list")
        return Json{{"tools", Json::array({{{"name", "echo"},
                                            {"description", "Echoes its text"},
                                            {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}}})}};
    const Json* args = json_member(params, "arguments");
    const auto text = args ? json_string_member(*args, "text") : std::nullopt;
    return Json{{"content", Json::array({{{"type", "text"}, {"text", text.value_or(args ? dump_json(*args) : "")}}})}};
}

FakeReply event_stream(const std::vector<Json>& messages) {
    std::string body;
    for (const Json& m : messages) body += "event: message\ndata: " + dump_json(m) + "\n\n";
    return FakeReply::text(200, std::move(body), "text/event-stream");
}

}  // namespace

FakeMcpHttpServer::FakeMcpHttpServer() {
    http_.respond([this](const CapturedRequest& request) { return answer(request); });
}

std::vector<std::string> FakeMcpHttpServer::methods() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(json_string_member(r.json(), "method").value_or(""));
    return out;
}

void FakeMcpHttpServer::set_event_stream(bool on) {
    std::lock_guard lock(mutex_);
    event_stream_ = on;
}

void FakeMcpHttpServer::set_session_id(std::string id) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(id);
}

void FakeMcpHttpServer::answer_with_status(std::string method, int status) {
    std::lock_guard lock(mutex_);
    misbehaviour_[std::move(method)] = {Misreply::status, status};
}

void FakeMcpHttpServer::answer_with_notifications_only(std::string method) {
    std::lock_guard lock(mutex_);
    misbehaviour_[std::move(method)] = {Misreply::notifications_only};
}

void FakeMcpHttpServer::never_answer(std::string method) {
    std::lock_guard lock(mutex_);
    misbehaviour_[std::move(method)] = {Misreply::hang};
}

FakeReply FakeMcpHttpServer::answer(const CapturedRequest& request) {
    const Json message = request.json();
    const std::string method = json_string_member(message, "method").value_or("");
    std::lock_guard lock(mutex_);
    if (auto it = misbehaviour_.find(method); it != misbehaviour_.end()) {
        switch (it->second.kind) {
            case Misreply::status: return FakeReply::text(it->second.status, "the fake says no");
            case Misreply::notifications_only: return event_stream({notification()});
            case Misreply::hang: return FakeReply::hang_up();
        }
    }
    const Json* id = json_member(message, "id");
    if (!id) return FakeReply::text(202, "", "text/plain");  // a notification: accepted, no answer
    const Json* params = json_member(message, "params");
    Json reply{{"jsonrpc", "2.0"}, {"id", *id}, {"result", result_for(method, params ? *params : Json())}};
    FakeReply out = event_stream_ ? event_stream({notification(), reply}) : FakeReply::json(200, reply);
    if (method == "initialize" && !session_id_.empty()) out.headers.push_back({"Mcp-Session-Id", session_id_});
    return out;
}

}  // namespace velmora::testing
