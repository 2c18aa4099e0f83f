// A picture on the wire: the 16-byte header, then the JPEG cut into messages of at most 64 KiB.
#include "shares/screen_frames.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ScreenFrames, HeaderIsBigEndianAndTheJpegIsCutIntoWholeMessages) {
    struct Case {
        size_t jpeg_size;
        std::vector<size_t> message_sizes;
    };
    for (const auto& c : std::vector<Case>{
             {0, {16}},
             {5, {21}},
             {65520, {65536}},                // header and JPEG fill one message exactly
             {65521, {65536, 1}},
             {200000, {65536, 65536, 65536, 3408}},
         }) {
        std::string jpeg(c.jpeg_size, '\0');
        for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
        const auto messages = screen_frame_messages(0x01020304, 1280, 720, jpeg);
        std::vector<size_t> sizes;
        std::string joined;
        for (const auto& m : messages) sizes.push_back(m.size());
        EXPECT_EQ(sizes, c.message_sizes) << c.jpeg_size;
        for (const auto& m : messages) joined += m;
        EXPECT_EQ(joined.substr(16), jpeg) << c.jpeg_size;
        const std::string header = messages[0].substr(0, 16);
        const std::string want = std::string("VSF1") + std::string("\x01\x02\x03\x04", 4) + std::string("\x05\x00", 2) +
                                 std::string("\x02\xd0", 2) +
                                 std::string{static_cast<char>(c.jpeg_size >> 24), static_cast<char>(c.jpeg_size >> 16),
                                             static_cast<char>(c.jpeg_size >> 8), static_cast<char>(c.jpeg_size)};
        EXPECT_EQ(header, want) << c.jpeg_size;
    }
}

}  // namespace
}  // namespace velmora
