#pragma once
// One picture of a screen share on the wire: a JPEG sent as binary messages of at most 64 KiB,
// the first beginning with a 16-byte header: "VSF1", the frame number (u32), width (u16),
// height (u16) and the JPEG's length (u32), all big-endian. The viewer joins the messages until
// it holds that many bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr size_t kScreenFrameHeaderSize = 16;
inline constexpr size_t kScreenFrameMessageLimit = 64 * 1024;

std::vector<std::string> screen_frame_messages(uint32_t number, uint16_t width, uint16_t height, std::string_view jpeg,
                                               size_t message_limit = kScreenFrameMessageLimit);

}  // namespace velmora
