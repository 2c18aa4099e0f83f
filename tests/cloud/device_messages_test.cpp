#include "cloud/device_messages.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The ids the tables use: kId written as "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", kShare as
// "0a0b0c0d-0000-4000-8000-00000000beef".
const Uuid kId = {0x6f, 0x1c, 0x2a, 0x3b, 0x4d, 0x5e, 0x4f, 0x60, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};
const Uuid kShare = {0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbe, 0xef};

Json parse(const char* text) { return parse_json(text).value(); }

// ---- A readable text of a decoded message, to compare and to show on failure ----------------

void part(std::string& out, const Uuid& id) { out += uuid_text(id); }
void part(std::string& out, const std::string& text) { out += dump_json(Json(text)); }
void part(std::string& out, bool value) { out += value ? "true" : "false"; }
void part(std::string& out, uint64_t n) { out += std::to_string(n); }
void part(std::string& out, uint32_t n) { out += std::to_string(n) + "u32"; }
void part(std::string& out, const Json& value) { out += "json:" + dump_json(value); }
void part(std::string& out, const std::vector<uint8_t>& bytes) {
    out += "bytes[";
    for (uint8_t b : bytes) out += std::to_string(b) + ";";
    out += "]";
}

template <class... Fields>
std::string line(const char* type, const Fields&... fields) {
    std::string out = type;
    ((out += ' ', part(out, fields)), ...);
    return out;
}

struct Describe {
    std::string operator()(const Exec& m) const { return line("exec", m.id, m.command, m.cwd, m.timeout_ms); }
    std::string operator()(const ReadFile& m) const { return line("read_file", m.id, m.path); }
    std::string operator()(const WriteFile& m) const { return line("write_file", m.id, m.path, m.content, m.more); }
    std::string operator()(const WriteFileChunk& m) const { return line("write_file_chunk", m.id, m.seq, m.content, m.more); }
    std::string operator()(const McpCall& m) const { return line("mcp_call", m.id, m.server, m.tool, m.args); }
    std::string operator()(const ListTools& m) const { return line("list_tools", m.id); }
    std::string operator()(const RtcOffer& m) const { return line("rtc_offer", m.id, m.sdp, m.control, m.viewer); }
    std::string operator()(const CallRing& m) const { return line("call_ring", m.call, m.from); }
    std::string operator()(const CallCancel& m) const { return line("call_cancel", m.call); }
    std::string operator()(const FsOffer& m) const { return line("fs_offer", m.id, m.share, m.sdp, m.consumer); }
    std::string operator()(const FsRevoke& m) const { return line("fs_revoke", m.share); }
    std::string operator()(const Cancel& m) const { return line("cancel", m.id); }
    std::string operator()(const StatusQuery& m) const { return line("status_query", m.id); }
    std::string operator()(const Revoke& m) const { return line("revoke", m.reason); }
    std::string operator()(const Shutdown& m) const { return line("shutdown", m.reconnect_after_ms); }
    std::string operator()(const Ping&) const { return line("ping"); }
};

std::string describe(const Result<ServerToDevice>& decoded) {
    return decoded ? std::visit(Describe{}, *decoded) : "undecodable";
}

// ---- UUIDs ----------------------------------------------------------------------------------

TEST(DeviceMessageUuids, EveryStandardFormReadsAndNothingElse) {
    struct Case { const char* text; bool ok; };
    for (auto [text, ok] : std::initializer_list<Case>{
             {"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", true},
             {"6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B", true},
             {"6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b", true},
             {"6F1c2a3b4D5e4f608a9B0c1d2e3f4a5b", true},
             {"{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", true},
             {"{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}", true},
             {"{6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b}", true},
             {"urn:uuid:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", true},
             {"urn:uuid:6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B", true},
             {"URN:UUID:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},  // the prefix is lower case
             {"urn:uuid:6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b", false},    // the URN form is hyphenated
             {"urn:uuid:{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", false},
             {"{urn:uuid:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", false},
             {"{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
             {"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", false},
             {"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5", false},
             {"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b0", false},
             {"6f1c2a3b4-d5e-4f60-8a9b-0c1d2e3f4a5b", false},         // a hyphen out of place
             {"6f1c2a3b-4d5e-4f60-8a9b_0c1d2e3f4a5b", false},
             {"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5g", false},
             {"6f1c2a3b4d5e4f608a9b0c1d2e3f4a5-", false},
             {" 6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
             {"", false},
             {"{}", false}}) {
        const auto id = parse_uuid(text);
        EXPECT_EQ(id.has_value(), ok) << text;
        if (ok && id) EXPECT_EQ(*id, kId) << text;
    }
}

TEST(DeviceMessageUuids, TextIsLowerCaseHyphenated) {
    EXPECT_EQ(uuid_text(kId), "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(uuid_text(Uuid{}), "00000000-0000-0000-0000-000000000000");
    Uuid all{};
    all.fill(0xff);
    EXPECT_EQ(uuid_text(all), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

// ---- Decoding -------------------------------------------------------------------------------

struct DecodeCase {
    const char* frame;
    std::optional<ServerToDevice> want;  // none: undecodable
};

void expect_decodes(const std::vector<DecodeCase>& cases) {
    for (const auto& [frame, want] : cases) {
        const auto got = server_message_from_json(frame);
        const std::string expected = want ? std::visit(Describe{}, *want) : "undecodable";
        EXPECT_EQ(describe(got), expected) << frame;
        if (!got) EXPECT_FALSE(got.error().empty()) << frame;
    }
}

TEST(DeviceMessageDecoding, EveryTypeWithAllItsFields) {
    expect_decodes({
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls -la","cwd":"/tmp","timeout_ms":30000})",
         Exec{kId, "ls -la", "/tmp", 30000}},
        {R"({"type":"read_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/etc/hostname"})",
         ReadFile{kId, "/etc/hostname"}},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/tmp/a","content":[104,105,0,255],"more":true})",
         WriteFile{kId, "/tmp/a", {104, 105, 0, 255}, true}},
        {R"({"type":"write_file_chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":2,"content":[1],"more":false})",
         WriteFileChunk{kId, 2, {1}, false}},
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"files","tool":"search","args":{"q":"x","n":1.5,"l":[1,null]}})",
         McpCall{kId, "files", "search", parse(R"({"q":"x","n":1.5,"l":[1,null]})")}},
        {R"({"type":"list_tools","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", ListTools{kId}},
        {R"({"type":"rtc_offer","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","sdp":"v=0\r\n","control":true,"viewer":"Ann"})",
         RtcOffer{kId, "v=0\r\n", true, "Ann"}},
        {R"({"type":"call_ring","call":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","from":"Bob"})", CallRing{kId, "Bob"}},
        {R"({"type":"call_cancel","call":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", CallCancel{kId}},
        {R"({"type":"fs_offer","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","share":"0a0b0c0d-0000-4000-8000-00000000beef","sdp":"v=0","consumer":"laptop"})",
         FsOffer{kId, kShare, "v=0", "laptop"}},
        {R"({"type":"fs_revoke","share":"0a0b0c0d-0000-4000-8000-00000000beef"})", FsRevoke{kShare}},
        {R"({"type":"cancel","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", Cancel{kId}},
        {R"({"type":"status_query","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", StatusQuery{kId}},
        {R"({"type":"revoke","reason":"Removed from the account"})", Revoke{"Removed from the account"}},
        {R"({"type":"shutdown","reconnect_after_ms":18446744073709551615})", Shutdown{18446744073709551615ULL}},
        {R"({"type":"ping"})", Ping{}},
    });
}

TEST(DeviceMessageDecoding, ObjectFormRules) {
    expect_decodes({
        // Members may come in any order, the tag included; unlisted members are ignored.
        {R"({"id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","type":"cancel"})", Cancel{kId}},
        {R"({"type":"ping","id":"not an id","extra":[1,2]})", Ping{}},
        {R"({"type":"cancel","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","later":1,"later":2})", Cancel{kId}},
        // A missing field, a field given twice (even with the same value), "type" twice.
        {R"({"type":"cancel"})", std::nullopt},
        {R"({"type":"cancel","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", std::nullopt},
        {R"({"type":"ping","type":"ping"})", std::nullopt},
        {R"({"type":"cancel","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","type":"cancel"})", std::nullopt},
        // The same key twice deeper down is the json value's business, not a repeated field.
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t","args":{"a":1,"a":2}})",
         McpCall{kId, "s", "t", parse(R"({"a":2})")}},
        // The type: present, a text, one of the sixteen names in its own letter case.
        {R"({"id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"type":["ping"]})", std::nullopt},
        {R"({"type":"Ping"})", std::nullopt},
        {R"({"type":"Exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":1})", std::nullopt},
        {R"({"type":"EXEC","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":1})", std::nullopt},
        {R"({"type":"hello"})", std::nullopt},
        {R"({"type":"pong"})", std::nullopt},
        {R"({"type":""})", std::nullopt},
        // An object that is a member of something else is no message.
        {R"({"message":{"type":"ping"}})", std::nullopt},
    });
}

TEST(DeviceMessageDecoding, ArrayForm) {
    expect_decodes({
        {R"(["ping"])", Ping{}},
        {R"(["ping",1])", std::nullopt},
        {R"(["exec","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","ls","/tmp",30000])", Exec{kId, "ls", "/tmp", 30000}},
        {R"(["exec","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","ls","/tmp",30000,true])", std::nullopt},
        {R"(["exec","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","ls","/tmp"])", std::nullopt},
        {R"(["exec","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","ls",30000,"/tmp"])", std::nullopt},
        {R"(["cancel","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"])", Cancel{kId}},
        {R"(["fs_offer","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","0a0b0c0d-0000-4000-8000-00000000beef","v=0","laptop"])",
         FsOffer{kId, kShare, "v=0", "laptop"}},
        {R"(["mcp_call","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","s","t",null])", McpCall{kId, "s", "t", Json()}},
        {R"(["Ping"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([1])", std::nullopt},
        {R"([["ping"]])", std::nullopt},
        {R"([{"type":"ping"}])", std::nullopt},
    });
}

TEST(DeviceMessageDecoding, FieldForms) {
    expect_decodes({
        // u64: a plain non-negative integer only.
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":30000.0})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":3e4})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":-1})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":"30000"})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":null})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/"})", std::nullopt},
        {R"({"type":"exec","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","command":"ls","cwd":"/","timeout_ms":0})", Exec{kId, "ls", "/", 0}},
        {R"({"type":"shutdown","reconnect_after_ms":18446744073709551616})", std::nullopt},
        // u32.
        {R"({"type":"write_file_chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":4294967295,"content":[],"more":true})",
         WriteFileChunk{kId, 4294967295u, {}, true}},
        {R"({"type":"write_file_chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":4294967296,"content":[],"more":true})", std::nullopt},
        {R"({"type":"write_file_chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":1.5,"content":[],"more":true})", std::nullopt},
        // bytes: integers 0 to 255; [] is no bytes.
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[],"more":false})", WriteFile{kId, "/a", {}, false}},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[256],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[-1],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":["a"],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[1.0],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[[1]],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":"aGk=","more":false})", std::nullopt},
        // bool: true or false only.
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[],"more":"false"})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[],"more":0})", std::nullopt},
        {R"({"type":"rtc_offer","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","sdp":"v=0","control":null,"viewer":"Ann"})", std::nullopt},
        // text.
        {R"({"type":"read_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":7})", std::nullopt},
        {R"({"type":"revoke","reason":null})", std::nullopt},
        {R"({"type":"revoke","reason":""})", Revoke{""}},
        // UUID: any standard form, never a number or another text.
        {R"({"type":"cancel","id":"{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}"})", Cancel{kId}},
        {R"({"type":"cancel","id":"urn:uuid:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})", Cancel{kId}},
        {R"({"type":"cancel","id":"6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b"})", Cancel{kId}},
        {R"({"type":"cancel","id":"req-1"})", std::nullopt},
        {R"({"type":"cancel","id":42})", std::nullopt},
        {R"({"type":"fs_revoke","share":""})", std::nullopt},
        // json: any value, but present.
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t","args":"text"})",
         McpCall{kId, "s", "t", Json("text")}},
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t"})", std::nullopt},
        // An array of small numbers is read as any other where a json value stands.
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t","args":[1,2,255]})",
         McpCall{kId, "s", "t", parse("[1,2,255]")}},
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t","args":[]})",
         McpCall{kId, "s", "t", Json::array()}},
        {R"({"type":"mcp_call","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","server":"s","tool":"t","args":[1,256,-1,[2],{"a":[3]},"x"]})",
         McpCall{kId, "s", "t", parse(R"([1,256,-1,[2],{"a":[3]},"x"])")}},
        {R"(["mcp_call","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","s","t",[7,8]])", McpCall{kId, "s", "t", parse("[7,8]")}},
        // Bytes first, then something that is not one.
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[1,2,"a"],"more":false})", std::nullopt},
        {R"({"type":"write_file","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","path":"/a","content":[1,2,256],"more":false})", std::nullopt},
        {R"(["write_file","6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","/a",[0,9,255],true])", WriteFile{kId, "/a", {0, 9, 255}, true}},
    });
}

TEST(DeviceMessageDecoding, FrameText) {
    expect_decodes({
        {" \r\n\t{\"type\":\"ping\"} \n", Ping{}},
        {R"({"type":"ping"} x)", std::nullopt},
        {R"({"type":"ping"}{})", std::nullopt},
        {R"({"type":"ping"},)", std::nullopt},
        {R"(["ping"]])", std::nullopt},
        {R"({"type":"ping")", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"("ping")", std::nullopt},
        {"42", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"{\"type\":\"revoke\",\"reason\":\"bad \xff byte\"}", std::nullopt},
        {R"({"type":"ping",/* note */"x":1})", std::nullopt},
    });
    // A frame nested past the parser's depth limit is refused, not parsed into a deep value.
    std::string deep = R"({"type":"ping","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
    EXPECT_FALSE(server_message_from_json(deep).has_value());
}

// ---- Writing --------------------------------------------------------------------------------

TEST(DeviceMessageWriting, EveryKindInItsFixedForm) {
    ToolsList tools{kId,
                    {{"search", "Finds files.", parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")},
                     {"noop", "", Json()}}};
    struct Case { DeviceToServer message; const char* want; };
    const std::vector<Case> cases = {
        {Hello{kId, "linux", "1.3.0", {}},
         R"({"type":"hello","device_id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","os":"linux","app_version":"1.3.0","folders":[]})"},
        {Hello{kId, "linux", "1.3.0", {"/home/a", "Docs"}},
         R"({"type":"hello","device_id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","os":"linux","app_version":"1.3.0","folders":["/home/a","Docs"]})"},
        {Heartbeat{false}, R"({"type":"heartbeat","busy":false})"},
        {Heartbeat{true}, R"({"type":"heartbeat","busy":true})"},
        {ApprovalPending{kId}, R"({"type":"approval_pending","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"})"},
        {OutputChunk{kId, 7, true, "oops\n"},
         R"({"type":"chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":7,"stream":"stderr","data":"oops\n"})"},
        {OutputChunk{kId, 4294967295u, false, "ok"},
         R"({"type":"chunk","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":4294967295,"stream":"stdout","data":"ok"})"},
        {CommandResult{kId, {-2147483647 - 1, "", "boom", true}},
         R"({"type":"result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","exit_code":-2147483648,"stdout":"","stderr":"boom","truncated":true})"},
        {CommandResult{kId, {0, "hi\n", "", false}},
         R"({"type":"result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","exit_code":0,"stdout":"hi\n","stderr":"","truncated":false})"},
        {FileResult{kId, 0, {}, false, false},
         R"({"type":"file_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":0,"content":[],"more":false,"truncated":false})"},
        {FileResult{kId, 3, {104, 105, 0, 255}, true, true},
         R"({"type":"file_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":3,"content":[104,105,0,255],"more":true,"truncated":true})"},
        {McpResult{kId, parse(R"({"content":[{"type":"text","text":"ok"}],"score":3.0,"n":3,"p":0.1,"neg":-2.5})")},
         R"({"type":"mcp_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","payload":{"content":[{"type":"text","text":"ok"}],"score":3.0,"n":3,"p":0.1,"neg":-2.5}})"},
        {McpResult{kId, Json(3.0)}, R"({"type":"mcp_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","payload":3.0})"},
        {McpResult{kId, Json()}, R"({"type":"mcp_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","payload":null})"},
        {tools,
         R"({"type":"tools_list","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","tools":[{"name":"search","description":"Finds files.","input_schema":{"type":"object","properties":{"q":{"type":"string"}}}},{"name":"noop","description":"","input_schema":null}]})"},
        {ToolsList{kId, {}}, R"({"type":"tools_list","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","tools":[]})"},
        {RtcAnswer{kId, "v=0\r\n"}, R"({"type":"rtc_answer","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","sdp":"v=0\r\n"})"},
        {FsAnswer{kId, "v=0"}, R"({"type":"fs_answer","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","sdp":"v=0"})"},
        {ErrorReply{kId, "unsupported", "Screen sharing is not available on this computer."},
         R"({"type":"error","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","code":"unsupported","message":"Screen sharing is not available on this computer."})"},
        {StatusReply{kId, RequestState::unknown, std::nullopt},
         R"({"type":"status_reply","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","state":"unknown","result":null})"},
        {StatusReply{kId, RequestState::pending, std::nullopt},
         R"({"type":"status_reply","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","state":"pending","result":null})"},
        {StatusReply{kId, RequestState::running, std::nullopt},
         R"({"type":"status_reply","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","state":"running","result":null})"},
        {StatusReply{kId, RequestState::finished, CommandOutcome{3, "out", "err", false}},
         R"({"type":"status_reply","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","state":"finished","result":{"exit_code":3,"stdout":"out","stderr":"err","truncated":false}})"},
        {Pong{}, R"({"type":"pong"})"},
        // Texts: quote, backslash, the short escapes, other control characters as \u00XX, DEL
        // and non-ASCII as they are; invalid UTF-8 becomes U+FFFD.
        {OutputChunk{kId, 1, false, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82"},
         "{\"type\":\"chunk\",\"id\":\"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b\",\"seq\":1,\"stream\":\"stdout\",\"data\":"
         "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82\"}"},
        {ErrorReply{kId, "io_error", std::string("bad \xff byte")},
         "{\"type\":\"error\",\"id\":\"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b\",\"code\":\"io_error\",\"message\":\"bad \xef\xbf\xbd byte\"}"},
        {McpResult{kId, parse(R"({"k\"ey":"v\u0000"})")},
         R"({"type":"mcp_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","payload":{"k\"ey":"v\u0000"}})"},
    };
    for (const auto& [message, want] : cases) {
        EXPECT_EQ(device_message_to_text(message), want);
        // Every written message reads back as one JSON object whose type comes first.
        const auto back = parse_json(device_message_to_text(message));
        ASSERT_TRUE(back.has_value()) << want;
        EXPECT_EQ(back->begin().key(), "type") << want;
    }
}

TEST(DeviceMessageWriting, AFileResultIsMeasuredExactlyAndItsBytesWrittenAsDecimals) {
    struct Case {
        std::vector<uint8_t> content;
        const char* array;
    };
    for (const auto& [content, array] : std::initializer_list<Case>{
             {{}, "[]"},
             {{0}, "[0]"},
             {{9, 10, 99, 100, 255}, "[9,10,99,100,255]"},
             {{1, 2, 3}, "[1,2,3]"},
         }) {
        const FileResult message{kId, 1, content, false, false};
        const std::string text = device_message_to_text(message);
        EXPECT_EQ(text, std::string(R"({"type":"file_result","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","seq":1,"content":)") +
                            array + R"(,"more":false,"truncated":false})");
        EXPECT_EQ(file_result_text_size(message), text.size()) << array;
        std::string appended = "x";
        device_message_to_json(message, appended);
        EXPECT_EQ(appended, "x" + text);
    }
    // The largest file a read sends: four characters a byte, and still one frame.
    const FileResult largest{kId, 1, std::vector<uint8_t>(kFileMessageBytes, 255), false, false};
    const size_t size = file_result_text_size(largest);
    EXPECT_GT(size, 4 * kFileMessageBytes);
    EXPECT_LE(size, kDeviceFrameLimit);
}

TEST(DeviceMessageWriting, AppendsToWhatTheBufferHolds) {
    std::string out = "prefix:";
    device_message_to_json(Pong{}, out);
    device_message_to_json(Heartbeat{true}, out);
    EXPECT_EQ(out, R"(prefix:{"type":"pong"}{"type":"heartbeat","busy":true})");
}

TEST(DeviceMessageWriting, ReplyCarriesTheRequestIdInLowerCaseHyphenatedForm) {
    for (const char* frame : {R"({"type":"cancel","id":"{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}"})",
                              R"({"type":"cancel","id":"urn:uuid:6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B"})",
                              R"({"type":"cancel","id":"6F1C2A3B4D5E4F608A9B0C1D2E3F4A5B"})"}) {
        const auto decoded = server_message_from_json(frame);
        ASSERT_TRUE(decoded.has_value()) << frame;
        const Uuid id = std::get<Cancel>(*decoded).id;
        EXPECT_EQ(device_message_to_text(ErrorReply{id, "not_found", "No such request."}),
                  R"({"type":"error","id":"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b","code":"not_found","message":"No such request."})")
            << frame;
    }
}

}  // namespace
}  // namespace velmora
