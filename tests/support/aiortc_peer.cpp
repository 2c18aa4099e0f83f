#include "support/aiortc_peer.hpp"

#include "test_paths.hpp"

namespace velmora::testing {

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string bytes_of_hex(const std::string& hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

AiortcPeer::AiortcPeer(const std::string& label, const std::vector<std::string>& first) {
    std::string list;
    for (const auto& m : first) list += (list.empty() ? "" : ",") + hex_of(m);
    script_ = std::make_unique<ScriptChild>(
        std::vector<std::string>{"/usr/bin/python3", VELMORA_SUPPORT_DIR "/aiortc_consumer.py", list, "until-close", label});
}

std::string AiortcPeer::offer(std::chrono::milliseconds limit) {
    const Json line = script_->read_line(limit);
    if (line.is_object() && line.contains("offer") && line["offer"].is_string()) return line["offer"].get<std::string>();
    failure = line.is_null() ? "no offer came" : dump_json(line);
    return {};
}

void AiortcPeer::answer(const std::string& sdp) { script_->write_line(dump_json(Json{{"answer", sdp}})); }

void AiortcPeer::send(const std::vector<std::string>& messages) {
    Json list = Json::array();
    for (const auto& m : messages) list.push_back(hex_of(m));
    script_->write_line(dump_json(Json{{"send", list}}));
}

AiortcPeer::Event AiortcPeer::next(std::chrono::milliseconds limit) {
    const Json line = script_->read_line(limit);
    Event e;
    e.at = std::chrono::steady_clock::now();
    if (!line.is_object()) {
        if (!line.is_null()) {
            e.kind = Event::Kind::failed;
            e.text = dump_json(line);
        }
        return e;
    }
    // The script's monotonic clock is steady_clock's (CLOCK_MONOTONIC).
    if (line.contains("at") && line["at"].is_number())
        e.at = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(line["at"].get<double>())));
    if (line.contains("open")) {
        e.kind = Event::Kind::open;
    } else if (line.contains("closed")) {
        e.kind = Event::Kind::closed;
    } else if (line.contains("text") && line["text"].is_string()) {
        e.kind = Event::Kind::text;
        e.text = line["text"].get<std::string>();
    } else if (line.contains("size")) {
        e.kind = Event::Kind::binary;
        e.size = line["size"].get<size_t>();
        e.head = bytes_of_hex(line.value("head", ""));
    } else {
        e.kind = Event::Kind::failed;
        e.text = dump_json(line);
    }
    return e;
}

}  // namespace velmora::testing
