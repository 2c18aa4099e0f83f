// Streaming SHA-256 against the published vectors, and the same digest whatever the pieces.
#include <string>

#include <gtest/gtest.h>

#include "util/sha256.hpp"

namespace velmora {
namespace {

TEST(Sha256, MatchesKnownVectors) {
    struct Case { std::string text; const char* hex; };
    for (const auto& [text, hex] : std::initializer_list<Case>{
             {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
         }) {
        EXPECT_EQ(sha256_hex(text), hex) << text.size();
        EXPECT_EQ(sha256_bytes(text).size(), 32u);
    }
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeTextsDigest) {
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 7 + 3) % 256);
    constexpr const char* kWant = "172c15dc2e12b50e523d8e657cbe7fbb11c1053252bbf1e1431077d57d8128fd";
    for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{4093}, text.size()}) {
        Sha256 h;
        for (size_t at = 0; at < text.size(); at += piece) {
            h.update(std::string_view(text).substr(at, piece));
            if (piece == 4093) h.update("");  // an empty piece changes nothing
        }
        EXPECT_EQ(h.hex_digest(), kWant) << piece;
    }
}

}  // namespace
}  // namespace velmora
