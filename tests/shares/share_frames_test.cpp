// The frames of a share's data channel: what decodes and why not (in the order of the checks),
// how request fields read, and the Write payload's framing.
#include "shares/share_frames.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

std::string header(uint32_t id, uint8_t kind, uint32_t n) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((id >> shift) & 0xFF));
    out.push_back(static_cast<char>(kind));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out;
}

TEST(ShareFrames, MessagesDecodeOrFailInTheOrderOfTheChecks) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<FsrpcDecodeError> error;  // none: decodes
        uint8_t kind = 0;
        size_t payload = 0;
    };
    const std::string full(65527, 'x');
    for (const Case& c : std::vector<Case>{
             {"a bare ping", header(9, 10, 0), std::nullopt, 10, 0},
             {"the largest payload", header(1, 8, 65527) + full, std::nullopt, 8, 65527},
             {"one byte too many announced", header(1, 8, 65528) + full + "x", FsrpcDecodeError::Oversize},
             {"trailing bytes are dropped", header(1, 3, 2) + "{}junk", std::nullopt, 3, 2},
             {"kind 0 whatever it announces", header(1, 0, 5), FsrpcDecodeError::UnknownKind},
             {"kind 21", header(1, 21, 0), FsrpcDecodeError::UnknownKind},
             {"kind 0 that also oversizes", header(1, 0, 70000), FsrpcDecodeError::UnknownKind},
             {"eight bytes of a good kind", header(1, 10, 0).substr(0, 8), FsrpcDecodeError::Short},
             {"eight bytes of a bad kind", header(1, 0, 0).substr(0, 8), FsrpcDecodeError::Short},
             {"nothing", "", FsrpcDecodeError::Short},
             {"a payload cut short", header(1, 3, 10) + "{}", FsrpcDecodeError::Short},
         }) {
        auto d = rpc_frame_decode(c.bytes);
        if (c.error) {
            EXPECT_FALSE(d.frame) << c.what;
            EXPECT_EQ(d.error, *c.error) << c.what;
        } else {
            ASSERT_TRUE(d.frame) << c.what;
            EXPECT_EQ(static_cast<int>(d.frame->kind), c.kind) << c.what;
            EXPECT_EQ(d.frame->payload.size(), c.payload) << c.what;
        }
    }
}

TEST(ShareFrames, DecodeFailuresReadAsSentences) {
    EXPECT_EQ(fsrpc_decode_error_text(FsrpcDecodeError::Short), "a frame ended early");
    EXPECT_EQ(fsrpc_decode_error_text(FsrpcDecodeError::UnknownKind), "a frame named an operation this app does not know");
    EXPECT_EQ(fsrpc_decode_error_text(FsrpcDecodeError::Oversize), "a frame announced an implausible size");
}

TEST(ShareFrames, EncodingIsBigEndianAndReadsBack) {
    const auto frame = rpc_frame_new(0x01020304, FsrpcKind::Ok, Json::object());
    const std::string bytes = rpc_frame_encode(frame);
    EXPECT_EQ(bytes, header(0x01020304, 20, 2) + "{}");
    auto back = rpc_frame_decode(bytes);
    ASSERT_TRUE(back.frame);
    EXPECT_EQ(back.frame->id, 0x01020304u);
    EXPECT_EQ(back.frame->payload, "{}");

    EXPECT_EQ(rpc_frame_encode(rpc_frame_raw(5, FsrpcKind::Pong, {})), header(5, 11, 0)) << "Pong carries nothing";
    EXPECT_EQ(fsrpc_error(3, fsrpc_failures::kNotEmpty).payload,
              R"({"code":"not_empty","message":"that folder is not empty"})");
    Json entry = Json::object();
    entry["dir"] = false;
    entry["size"] = 3;
    entry["modified"] = 1.5;
    EXPECT_EQ(rpc_frame_new(1, FsrpcKind::Entry, entry).payload, R"({"dir":false,"size":3,"modified":1.5})");
}

TEST(ShareFrames, FieldsReadOnlyTheirOwnTypes) {
    struct Case {
        const char* payload;
        const char* key;
        uint64_t number;
        std::string text;
        bool flag;
        bool plain;  // a plain integer is there
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"offset":5})", "offset", 5, "", false, true},
             {R"({"offset":-1})", "offset", 0, "", false, false},
             {R"({"offset":1.5})", "offset", 0, "", false, false},
             {R"({"offset":5.0})", "offset", 0, "", false, false},
             {R"({"offset":1e3})", "offset", 0, "", false, false},
             {R"({"offset":"12"})", "offset", 0, "12", false, false},
             {R"({"offset":18446744073709551615})", "offset", 18446744073709551615ull, "", false, true},
             {R"({"offset":18446744073709551616})", "offset", 0, "", false, false},
             {R"({})", "offset", 0, "", false, false},
             {R"({"path":7})", "path", 7, "", false, true},
             {R"({"path":"a/b"})", "path", 0, "a/b", false, false},
             {R"({"dir":true})", "dir", 0, "", true, false},
             {R"({"dir":1})", "dir", 1, "", false, true},
             {R"({"dir":"true"})", "dir", 0, "true", false, false},
             {R"(["path","a"])", "path", 0, "", false, false},
             {R"(not json)", "path", 0, "", false, false},
             {"{\"path\":\"\xff\"}", "path", 0, "", false, false},
         }) {
        const Json fields = fsrpc_fields(c.payload);
        EXPECT_EQ(fsrpc_number_field(fields, c.key), c.number) << c.payload;
        EXPECT_EQ(fsrpc_text_field(fields, c.key), c.text) << c.payload;
        EXPECT_EQ(fsrpc_flag_field(fields, c.key), c.flag) << c.payload;
        EXPECT_EQ(fsrpc_plain_number_field(fields, c.key).has_value(), c.plain) << c.payload;
    }
}

TEST(ShareFrames, AWritePayloadSplitsIntoHeaderAndData) {
    Json h = Json::object();
    h["path"] = "a.txt";
    h["offset"] = 4;
    const std::string payload = fsrpc_write_payload(h, "data");
    auto parts = fsrpc_split_write(payload);
    ASSERT_TRUE(parts);
    EXPECT_EQ(fsrpc_text_field(parts->header, "path"), "a.txt");
    EXPECT_EQ(parts->data, "data");

    struct Case {
        const char* what;
        std::string payload;
    };
    for (const Case& c : std::vector<Case>{
             {"one byte", std::string("\x00", 1)},
             {"a header running past the end", std::string("\x00\x09", 2) + "{}"},
             {"a header that is not JSON", std::string("\x00\x03", 2) + "{x}data"},
         })
        EXPECT_FALSE(fsrpc_split_write(c.payload)) << c.what;
    const std::string empty_header_payload = std::string("\x00\x00", 2) + "rest";
    auto empty_header = fsrpc_split_write(empty_header_payload);
    EXPECT_FALSE(empty_header) << "an empty header is not JSON either";
    const std::string array_header_payload = std::string("\x00\x02", 2) + "[]x";
    auto array_header = fsrpc_split_write(array_header_payload);
    ASSERT_TRUE(array_header) << "JSON that is not an object has no fields";
    EXPECT_TRUE(array_header->header.empty());
}

}  // namespace
}  // namespace velmora
