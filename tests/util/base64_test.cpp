// Base64 in both alphabets: the vectors of RFC 4648, base64url with and without its padding,
// and what each reading makes of text that is not Base64.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace velmora {
namespace {

TEST(Base64, StandardAlphabetMatchesTheRfcVectorsBothWays) {
    struct Case { const char* bytes; const char* text; };
    for (auto [bytes, text] : std::initializer_list<Case>{{"", ""},
                                                          {"f", "Zg=="},
                                                          {"fo", "Zm8="},
                                                          {"foo", "Zm9v"},
                                                          {"foob", "Zm9vYg=="},
                                                          {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(bytes), text) << bytes;
        EXPECT_EQ(base64_decode(text), std::optional<std::string>(bytes)) << text;
        EXPECT_EQ(base64_decode_lenient(text), bytes) << text;
    }
}

TEST(Base64, BinaryBytesUseBothAlphabets) {
    struct Case { std::string bytes; const char* standard; const char* url; };
    for (const auto& [bytes, standard, url] : std::initializer_list<Case>{
             {std::string("\0\xff", 2), "AP8=", "AP8"},
             {"\xfb\xff", "+/8=", "-_8"},
             {"\xfb\xff\xbf", "+/+/", "-_-_"},
             {"\xff\xff\xff\xff", "/////w==", "_____w"},
         }) {
        EXPECT_EQ(base64_encode(bytes), standard);
        EXPECT_EQ(base64url_encode(bytes), url);
        EXPECT_EQ(base64_decode(standard), bytes) << standard;
        EXPECT_EQ(base64url_decode(url), bytes) << url;
        EXPECT_EQ(base64url_decode(standard), bytes) << standard;  // "+", "/" and padding are taken too
    }
}

TEST(Base64, UrlTextIsReadWithOrWithoutPadding) {
    struct Case { const char* text; const char* want; };
    for (auto [text, want] : std::initializer_list<Case>{{"Zg", "f"},
                                                         {"Zg==", "f"},
                                                         {"Zm8", "fo"},
                                                         {"Zm8=", "fo"},
                                                         {"Zm9v", "foo"},
                                                         {"Zm9vYmE", "fooba"},
                                                         {"", ""}})
        EXPECT_EQ(base64url_decode(text), std::optional<std::string>(want)) << text;
}

TEST(Base64, TextOutsideTheAlphabetIsRefused) {
    struct Case { const char* text; bool standard_ok; bool url_ok; };
    for (auto [text, standard_ok, url_ok] : std::initializer_list<Case>{
             {"Zm9", false, true},        // standard text is padded
             {"Z", false, true},          // padded up, it reads as no bytes
             {"Zm 9v", false, false},     // white space inside
             {"Zm9v!", false, false},
             {"Zm9v\xc3\xa9", false, false},
             {"-_8=", false, true},       // the URL-safe letters only in base64url
             {" Zm9v\n", true, false},    // white space around is skipped when no padding is made up
         }) {
        EXPECT_EQ(base64_decode(text).has_value(), standard_ok) << text;
        EXPECT_EQ(base64url_decode(text).has_value(), url_ok) << text;
    }
}

TEST(Base64, LenientReadingSkipsWhatIsNotBase64) {
    struct Case { std::string text; std::string want; };
    for (const auto& [text, want] : std::initializer_list<Case>{
             {"Zm9v YmFy", "foobar"},
             {"Zm9v\nYmFy\n", "foobar"},
             {"!!!", ""},
             {std::string("Zm9v\0YmFy", 9), "foo"},  // a C string ends at its NUL
         })
        EXPECT_EQ(base64_decode_lenient(text), want) << text;
}

TEST(Base64, LongInputRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    EXPECT_EQ(base64_decode(text), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    EXPECT_EQ(base64_decode_lenient(text), bytes);
}

}  // namespace
}  // namespace velmora
