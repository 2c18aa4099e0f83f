#include "shares/share_frames.hpp"

namespace velmora {

namespace {

void put_u32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

uint32_t get_u32(std::string_view in, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

FsrpcFrame rpc_frame_new(uint32_t id, FsrpcKind kind, const Json& value) {
    FsrpcFrame frame{id, kind, {}};
    frame.payload.reserve(128);
    append_json_text(frame.payload, value);
    if (frame.payload.empty()) frame.payload = "{}";
    return frame;
}

FsrpcFrame rpc_frame_raw(uint32_t id, FsrpcKind kind, std::string bytes) { return FsrpcFrame{id, kind, std::move(bytes)}; }

FsrpcFrame fsrpc_error(uint32_t id, std::string_view code, std::string_view message) {
    Json body = Json::object();
    body["code"] = std::string(code);
    body["message"] = std::string(message);
    return rpc_frame_new(id, FsrpcKind::Error, body);
}

FsrpcFrame fsrpc_error(uint32_t id, const FsrpcFailure& failure) { return fsrpc_error(id, failure.code, failure.message); }

std::string rpc_frame_encode(const FsrpcFrame& frame) {
    std::string out;
    out.reserve(kFsrpcHeaderBytes + frame.payload.size());
    put_u32(out, frame.id);
    out.push_back(static_cast<char>(frame.kind));
    put_u32(out, static_cast<uint32_t>(frame.payload.size()));
    out.append(frame.payload);
    return out;
}

std::string_view fsrpc_decode_error_text(FsrpcDecodeError error) {
    switch (error) {
        case FsrpcDecodeError::Short: return "a frame ended early";
        case FsrpcDecodeError::UnknownKind: return "a frame named an operation this app does not know";
        case FsrpcDecodeError::Oversize: return "a frame announced an implausible size";
    }
    return "a frame ended early";
}

FsrpcDecoded rpc_frame_decode(std::string_view bytes) {
    if (bytes.size() < kFsrpcHeaderBytes) return {std::nullopt, FsrpcDecodeError::Short};
    const auto kind = static_cast<unsigned char>(bytes[4]);
    // The kind is checked before the lengths: a stray message is named for what it claims to be.
    if (kind < 1 || kind > 20) return {std::nullopt, FsrpcDecodeError::UnknownKind};
    const uint32_t n = get_u32(bytes, 5);
    if (n > kFsrpcMaxPayload) return {std::nullopt, FsrpcDecodeError::Oversize};
    if (bytes.size() < kFsrpcHeaderBytes + n) return {std::nullopt, FsrpcDecodeError::Short};
    FsrpcFrame frame{get_u32(bytes, 0), static_cast<FsrpcKind>(kind), std::string(bytes.substr(kFsrpcHeaderBytes, n))};
    return {std::move(frame), FsrpcDecodeError::Short};
}

Json fsrpc_fields(std::string_view payload) {
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

std::string fsrpc_text_field(const Json& fields, std::string_view key) {
    const Json* v = json_member(fields, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<uint64_t> fsrpc_plain_number_field(const Json& fields, std::string_view key) {
    const Json* v = json_member(fields, key);
    if (!v) return std::nullopt;
    // The reader keeps written integers as integers: 5.0, 1e3 and anything beyond 64 bits are
    // floating-point values, a negative one a signed integer.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

uint64_t fsrpc_number_field(const Json& fields, std::string_view key) {
    return fsrpc_plain_number_field(fields, key).value_or(0);
}

bool fsrpc_flag_field(const Json& fields, std::string_view key) {
    const Json* v = json_member(fields, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<FsrpcWriteParts> fsrpc_split_write(std::string_view payload) {
    if (payload.size() < 2) return std::nullopt;
    const size_t h = (static_cast<size_t>(static_cast<unsigned char>(payload[0])) << 8) |
                     static_cast<size_t>(static_cast<unsigned char>(payload[1]));
    if (2 + h > payload.size()) return std::nullopt;
    auto header = parse_json(payload.substr(2, h));
    if (!header) return std::nullopt;
    FsrpcWriteParts parts;
    parts.header = header->is_object() ? std::move(*header) : Json::object();
    parts.data = payload.substr(2 + h);
    return parts;
}

std::string fsrpc_write_payload(const Json& header, std::string_view data) {
    std::string text;
    append_json_text(text, header);
    std::string out;
    out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out.append(text);
    out.append(data);
    return out;
}

}  // namespace velmora
