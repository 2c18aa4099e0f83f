#pragma once
// The independent WebRTC peer of tests/support/aiortc_consumer.py (Debian's python3-aiortc),
// following its one data channel to the end: a share consumer or a screen viewer as another
// computer would be one. It offers; the test hands it the answer, sends through it and reads what
// reached it, each event with the moment the test read it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/script_child.hpp"

namespace velmora::testing {

class AiortcPeer {
public:
    // Starts the script with a channel of this label; `first` is sent as soon as it opens.
    explicit AiortcPeer(const std::string& label, const std::vector<std::string>& first = {});

    // Its offer, or empty when none came within the limit (the reason is in `failure`).
    std::string offer(std::chrono::milliseconds limit);
    void answer(const std::string& sdp);
    // Messages (bytes) to send on the channel.
    void send(const std::vector<std::string>& messages);

    struct Event {
        enum class Kind { open, text, binary, closed, failed, none };
        Kind kind = Kind::none;
        std::string text;  // a text message, or the script's failure
        std::string head;  // the first 256 bytes of a binary message
        size_t size = 0;   // its whole size
        std::chrono::steady_clock::time_point at;  // when it happened at the peer (the same clock)
    };
    // The next event; `none` when nothing came within the limit.
    Event next(std::chrono::milliseconds limit);

    std::string failure;

private:
    std::unique_ptr<ScriptChild> script_;
};

std::string hex_of(const std::string& bytes);
std::string bytes_of_hex(const std::string& hex);

}  // namespace velmora::testing
