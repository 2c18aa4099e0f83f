// UTF-8 read a character at a time in its three readings, and UTF-16 to and from it.
#include <string>

#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

using R = Utf8Reading;

TEST(Utf8Decode, StrictReadingsRefuseOverlongSurrogateAndOutOfRangeForms) {
    struct Case { const char* name; std::string bytes; R reading; char32_t cp; size_t size; bool valid, truncated; };
    for (const auto& [name, bytes, reading, cp, size, valid, truncated] : std::initializer_list<Case>{
             {"ascii", "A", R::by_subpart, U'A', 1, true, false},
             {"two bytes", "\xC3\xA9", R::by_subpart, 0xE9, 2, true, false},
             {"three bytes", "\xE2\x82\xAC", R::by_subpart, 0x20AC, 3, true, false},
             {"four bytes", "\xF0\x9F\x98\x80", R::by_subpart, 0x1F600, 4, true, false},
             {"highest", "\xF4\x8F\xBF\xBF", R::by_subpart, 0x10FFFF, 4, true, false},
             {"lone continuation", "\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"never a byte", "\xFF", R::by_subpart, 0xFFFD, 1, false, false},
             {"overlong two", "\xC0\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"overlong three", "\xE0\x80\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"overlong four", "\xF0\x80\x80\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"encoded high surrogate", "\xED\xA0\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"encoded low surrogate", "\xED\xBF\xBF", R::by_subpart, 0xFFFD, 1, false, false},
             {"past U+10FFFF", "\xF4\x90\x80\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"lead past F4", "\xF5\x80\x80\x80", R::by_subpart, 0xFFFD, 1, false, false},
             {"truncated three", "\xE2\x82", R::by_subpart, 0xFFFD, 2, false, true},
             {"truncated four", "\xF0\x9F\x98", R::by_subpart, 0xFFFD, 3, false, true},
             {"lead alone at the end", "\xE2", R::by_subpart, 0xFFFD, 1, false, true},
             {"broken by ascii", "\xE2\x82" "A", R::by_subpart, 0xFFFD, 2, false, false},
             {"truncated, by byte", "\xF0\x9F\x98", R::by_byte, 0xFFFD, 1, false, true},
             {"broken, by byte", "\xE2\x82" "A", R::by_byte, 0xFFFD, 1, false, false},
             {"valid, by byte", "\xE2\x82\xAC", R::by_byte, 0x20AC, 3, true, false},
         }) {
        const Utf8Char ch = decode_utf8_at(bytes, 0, reading);
        EXPECT_EQ(ch.code_point, cp) << name;
        EXPECT_EQ(ch.size, size) << name;
        EXPECT_EQ(ch.valid, valid) << name;
        EXPECT_EQ(ch.truncated, truncated) << name;
    }
}

TEST(Utf8Decode, LenientReadingTakesAnyWellShapedSequenceAtItsBits) {
    struct Case { const char* name; std::string bytes; char32_t cp; size_t size; bool valid; };
    for (const auto& [name, bytes, cp, size, valid] : std::initializer_list<Case>{
             {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
             {"overlong two", "\xC0\x80", 0, 2, true},
             {"overlong three", "\xE0\x81\x81", 0x41, 3, true},
             {"encoded surrogate", "\xED\xA0\x80", 0xD800, 3, true},
             {"past U+10FFFF", "\xF4\x90\x80\x80", 0x110000, 4, true},
             {"highest bit pattern", "\xF7\xBF\xBF\xBF", 0x1FFFFF, 4, true},
             {"lone continuation", "\x80", 0xFFFD, 1, false},
             {"five-byte lead", "\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
             {"truncated", "\xE2\x82", 0xFFFD, 1, false},
             {"broken", "\xE2" "A", 0xFFFD, 1, false},
         }) {
        const Utf8Char ch = decode_utf8_at(bytes, 0, R::lenient);
        EXPECT_EQ(ch.code_point, cp) << name;
        EXPECT_EQ(ch.size, size) << name;
        EXPECT_EQ(ch.valid, valid) << name;
    }
}

// Long ASCII runs are checked sixteen bytes at a time: a fault just before, inside or just after
// such a run, or a character split across its edge, must still be seen.
TEST(Utf8Validity, FaultsAroundLongAsciiRunsAreFound) {
    const std::string run(16, 'a');
    struct Case { const char* name; std::string bytes; bool valid; };
    for (const auto& [name, bytes, valid] : std::initializer_list<Case>{
             {"empty", "", true},
             {"ascii runs", run + run + "abc", true},
             {"character after a run", run + "\xC3\xA9" + run, true},
             {"character across the sixteenth byte", std::string(15, 'a') + "\xE2\x82\xAC" + run, true},
             {"stray continuation after a run", run + "\x80", false},
             {"stray continuation inside a run", std::string(9, 'a') + "\x80" + std::string(20, 'a'), false},
             {"truncated at the end", run + "\xE2\x82", false},
             {"overlong after a run", run + "\xC0\xAF" + run, false},
             {"surrogate after two runs", run + run + "\xED\xA0\x80", false},
         })
        EXPECT_EQ(is_valid_utf8(bytes), valid) << name;
}

TEST(Utf8Decode, ReadsAtAnOffset) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(decode_utf8_at(s, 1).code_point, 0xE9u);
    EXPECT_EQ(decode_utf8_at(s, 3).code_point, 0x1F600u);
    EXPECT_FALSE(decode_utf8_at(s, 2).valid);  // the middle of "é"
}

TEST(Utf16, LengthsCountAstralCharactersAsTwoUnitsAndInvalidBytesByTheReading) {
    struct Case { const char* name; std::string text; size_t subpart, by_byte, lenient; };
    for (const auto& [name, text, subpart, by_byte, lenient] : std::initializer_list<Case>{
             {"empty", "", 0, 0, 0},
             {"ascii", "abc", 3, 3, 3},
             {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", 2, 2, 2},
             {"astral", "\xF0\x9F\x98\x80", 2, 2, 2},
             {"astral between letters", "a\xF0\x9F\x98\x80" "b", 4, 4, 4},
             {"highest", "\xF4\x8F\xBF\xBF", 2, 2, 2},
             {"truncated astral", "\xF0\x9F\x98", 1, 3, 3},
             {"encoded surrogate", "\xED\xA0\x80", 3, 3, 1},
             {"overlong", "\xC0\xAF", 2, 2, 1},
             {"past U+10FFFF", "\xF4\x90\x80\x80", 4, 4, 1},
         }) {
        EXPECT_EQ(utf16_length(text, R::by_subpart), subpart) << name;
        EXPECT_EQ(utf16_length(text, R::by_byte), by_byte) << name;
        EXPECT_EQ(utf16_length(text, R::lenient), lenient) << name;
        for (R reading : {R::by_subpart, R::by_byte, R::lenient})
            EXPECT_EQ(utf16_length(text, reading), to_utf16(text, reading).size()) << name;
    }
}

TEST(Utf16, ConversionWritesPairsAndReplacesInvalidBytes) {
    struct Case { const char* name; std::string text; R reading; std::u16string want; };
    for (const auto& [name, text, reading, want] : std::initializer_list<Case>{
             {"ascii", "ab", R::by_subpart, u"ab"},
             {"astral", "a\xF0\x9F\x98\x80", R::by_subpart, u"a\xD83D\xDE00"},
             {"truncated", "\xF0\x9F\x98" "a", R::by_subpart, u"\xFFFD" "a"},
             {"truncated, by byte", "\xF0\x9F\x98" "a", R::by_byte, u"\xFFFD\xFFFD\xFFFD" "a"},
             {"encoded surrogate", "\xED\xA0\x80", R::by_subpart, u"\xFFFD\xFFFD\xFFFD"},
             {"encoded surrogate, lenient", "\xED\xA0\x80", R::lenient, std::u16string(1, char16_t(0xD800))},
             {"past U+10FFFF, lenient", "\xF4\x90\x80\x81", R::lenient, std::u16string(1, char16_t(0x0001))},
         })
        EXPECT_EQ(to_utf16(text, reading), want) << name;
}

TEST(Utf16, AppendingACodePointWritesOneUnitOrAPair) {
    struct Case { char32_t cp; std::u16string want; };
    for (const auto& [cp, want] : std::initializer_list<Case>{
             {U'A', u"A"},
             {0xFFFF, std::u16string(1, char16_t(0xFFFF))},
             {0x10000, u"\xD800\xDC00"},
             {0x1F600, u"\xD83D\xDE00"},
             {0x10FFFF, u"\xDBFF\xDFFF"},
             {0xDC00, std::u16string(1, char16_t(0xDC00))},
         }) {
        std::u16string out = u"x";
        append_utf16(out, cp);
        EXPECT_EQ(out, u"x" + want) << static_cast<uint32_t>(cp);
    }
}

TEST(Utf16, BackToUtf8ReplacesLoneSurrogates) {
    struct Case { std::u16string units; const char* want; };
    for (const auto& [units, want] : std::initializer_list<Case>{
             {u"abc", "abc"},
             {u"\x00E9\x20AC", "\xC3\xA9\xE2\x82\xAC"},
             {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
             {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},
             {std::u16string(1, char16_t(0xDE00)) + u"a", "\xEF\xBF\xBD" "a"},
             {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
         })
        EXPECT_EQ(from_utf16(units), want);
}

TEST(Utf16Slice, CutsByUnitsAndRepairsHalvesAtBothEnds) {
    struct Case { const char* text; size_t begin, end; const char* want; };
    const Case cases[] = {
        {"abcdef", 0, 3, "abc"},
        {"abc", 1, 99, "bc"},
        {"abc", 3, 5, ""},
        {"a\U0001F600b", 0, 2, "a\uFFFD"},
        {"a\U0001F600b", 2, 4, "\uFFFDb"},
        {"a\U0001F600b", 1, 3, "\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_slice(c.text, c.begin, c.end), c.want) << c.text << " " << c.begin;
}

}  // namespace
}  // namespace velmora
