// Chunks of saved text: squashed white space, windows of 900 UTF-16 units every 780, and a
// character outside the Basic Multilingual Plane cut at an edge.
#include "brain/memory/chunking.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace velmora {
namespace {

// n units of digits that show their own position: unit i is '0' + i % 10.
std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

TEST(ChunkText, EdgesFallEveryHundredAndEightyUnitsAfterTheFirstNineHundred) {
    struct Edge { size_t begin, end; };
    struct Case { size_t n; std::vector<Edge> edges; };
    const Case cases[] = {
        {1, {{0, 1}}},
        {900, {{0, 900}}},
        {901, {{0, 900}, {780, 901}}},
        {1680, {{0, 900}, {780, 1680}}},
        {1681, {{0, 900}, {780, 1680}, {1560, 1681}}},
        {2460, {{0, 900}, {780, 1680}, {1560, 2460}}},
    };
    for (const auto& c : cases) {
        const std::string text = digits(c.n);
        const auto chunks = chunk_text(text);
        ASSERT_EQ(chunks.size(), c.edges.size()) << c.n;
        for (size_t k = 0; k < chunks.size(); ++k)
            EXPECT_EQ(chunks[k], text.substr(c.edges[k].begin, c.edges[k].end - c.edges[k].begin)) << c.n << " #" << k;
    }
}

TEST(ChunkText, WhiteSpaceIsSquashedFirstAndBlankTextHasNoChunks) {
    EXPECT_EQ(chunk_text("  Hello \n\t world\u00a0\u2003again  "), std::vector<std::string>{"Hello world again"});
    EXPECT_TRUE(chunk_text("").empty());
    EXPECT_TRUE(chunk_text(" \n\t\u3000 ").empty());
    // Lengths count after squashing: 1000 units with runs of spaces fit one chunk once squashed.
    std::string spaced;
    for (int i = 0; i < 450; ++i) spaced += "a   ";
    EXPECT_EQ(chunk_text(spaced).size(), 1u);
}

TEST(ChunkText, LengthsCountUtf16UnitsAndAnAstralCharacterCutAtAnEdgeBecomesReplacements) {
    // "😀" is two UTF-16 units (four UTF-8 bytes); "é" is one unit (two bytes).
    const std::string smile = "\U0001F600";
    // 899 units, then the smile over units 899 and 900: 901 units, the first edge inside it.
    const std::string text = std::string(899, 'a') + smile;
    ASSERT_EQ(utf16_length(text), 901u);
    const auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], std::string(899, 'a') + "\uFFFD");
    EXPECT_EQ(chunks[1], std::string(119, 'a') + smile);  // 780..901 holds the whole pair

    // 900 two-byte characters are 900 units: one chunk although 1800 bytes.
    std::string accents;
    for (int i = 0; i < 900; ++i) accents += "\u00e9";
    EXPECT_EQ(chunk_text(accents).size(), 1u);
    // 450 smiles are 900 units; 451 are 902, the second chunk starting at unit 780 (a pair edge).
    std::string smiles;
    for (int i = 0; i < 450; ++i) smiles += smile;
    EXPECT_EQ(chunk_text(smiles).size(), 1u);
    smiles += smile;
    const auto two = chunk_text(smiles);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(utf16_length(two[0]), 900u);
    EXPECT_EQ(utf16_length(two[1]), 122u);
}

}  // namespace
}  // namespace velmora
