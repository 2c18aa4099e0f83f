#include "shares/screen_frames.hpp"

#include <algorithm>

namespace velmora {

namespace {

void put_be(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::vector<std::string> screen_frame_messages(uint32_t number, uint16_t width, uint16_t height, std::string_view jpeg,
                                               size_t message_limit) {
    message_limit = std::max(message_limit, kScreenFrameHeaderSize + 1);
    std::string first;
    first.reserve(std::min(message_limit, kScreenFrameHeaderSize + jpeg.size()));
    first.append("VSF1");
    put_be(first, number, 4);
    put_be(first, width, 2);
    put_be(first, height, 2);
    put_be(first, jpeg.size(), 4);
    const size_t head = std::min(jpeg.size(), message_limit - kScreenFrameHeaderSize);
    first.append(jpeg.substr(0, head));
    std::vector<std::string> messages{std::move(first)};
    for (size_t at = head; at < jpeg.size(); at += message_limit)
        messages.emplace_back(jpeg.substr(at, std::min(message_limit, jpeg.size() - at)));
    return messages;
}

}  // namespace velmora
