#include "cloud/device_messages.hpp"

#include <charconv>
#include <map>
#include <utility>

namespace velmora {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    if (text.starts_with(kUrnPrefix)) {
        text.remove_prefix(kUrnPrefix.size());
        if (text.size() != 36) return std::nullopt;  // the URN form is always hyphenated
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    Uuid id{};
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        id[digit / 2] = static_cast<uint8_t>(digit % 2 == 0 ? v << 4 : id[digit / 2] | v);
        ++digit;
    }
    return id;
}

std::string uuid_text(const Uuid& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[id[i] >> 4];
        out += kHex[id[i] & 0xF];
    }
    return out;
}

// ---- Decoding -------------------------------------------------------------------------------

namespace {

using KeyCounts = std::map<std::string, int, std::less<>>;

// The DOM keeps only one of two equal keys, so a second pass over the text counts the members
// of the top-level object as they are written.
class TopLevelKeys {
public:
    explicit TopLevelKeys(KeyCounts& counts) : counts_(counts) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth_, true; }
    bool end_object() { return --depth_, true; }
    bool start_array(std::size_t) { return ++depth_, true; }
    bool end_array() { return --depth_, true; }
    bool key(Json::string_t& name) {
        if (depth_ == 1) ++counts_[name];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    KeyCounts& counts_;
    int depth_ = 0;
};

// Builds the value of a frame as the parser would, but keeps an array of byte values that stands
// directly in the message (a file's content) as the bytes themselves: one JSON value a byte
// would make a whole file in one frame cost sixteen times its size. An array that turns out to
// hold anything else becomes an ordinary array of what it held. Nesting is held to the depth
// parse_json allows, so the value can be let go and written without deep recursion.
class LeanFrameValue {
public:
    explicit LeanFrameValue(Json& root) : dom_(root, false) {}

    bool null() { return flush() && dom_.null(); }
    bool boolean(bool v) { return flush() && dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return flush() && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (collecting_ && v <= 255) {
            bytes_.push_back(static_cast<uint8_t>(v));
            return true;
        }
        return flush() && dom_.number_unsigned(v);
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) { return flush() && dom_.number_float(v, text); }
    bool string(Json::string_t& v) { return flush() && dom_.string(v); }
    bool binary(Json::binary_t& v) { return flush() && dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!flush() || ++depth_ > kMaxJsonDepth) return false;
        return dom_.start_object(n);
    }
    bool key(Json::string_t& name) { return dom_.key(name); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!flush() || ++depth_ > kMaxJsonDepth) return false;
        if (depth_ == 2) {
            collecting_ = true;
            return true;
        }
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        if (!collecting_) return dom_.end_array();
        collecting_ = false;
        Json::binary_t bytes(std::exchange(bytes_, {}));
        return dom_.binary(bytes);
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(at, token, e);
    }

private:
    bool flush() {
        if (!collecting_) return true;
        collecting_ = false;
        if (!dom_.start_array(static_cast<std::size_t>(-1))) return false;
        for (const uint8_t b : std::exchange(bytes_, {}))
            if (!dom_.number_unsigned(b)) return false;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
    bool collecting_ = false;
    std::vector<uint8_t> bytes_;
};

// The value of a frame, with its byte arrays kept as bytes; none when it is not one JSON value
// or nests too deep.
std::optional<Json> parse_frame(std::string_view frame) {
    Json value;
    LeanFrameValue builder(value);
    if (!Json::sax_parse(frame.begin(), frame.end(), &builder)) return std::nullopt;
    return value;
}

// The fields of one message, by name from an object or in table order from an array. Each field
// is taken once, so what it holds may be moved out.
class Fields {
public:
    Fields(Json& object, const KeyCounts& counts) : message_(object), counts_(&counts) {}
    explicit Fields(Json& array) : message_(array), next_(1) {}

    // The field's value; none when it is missing or, in an object, given more than once.
    Json* take(std::string_view name) {
        if (counts_ == nullptr) return next_ < message_.size() ? &message_[next_++] : nullptr;
        const auto count = counts_->find(name);
        if (count == counts_->end() || count->second != 1) return nullptr;
        return const_cast<Json*>(json_member(message_, name));
    }

    // An array must hold exactly the listed fields; an object may hold more.
    bool nothing_left() const { return counts_ != nullptr || next_ == message_.size(); }

private:
    Json& message_;
    const KeyCounts* counts_ = nullptr;
    size_t next_ = 0;
};

std::optional<uint64_t> as_unsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A number token is never a float here: 30000.0 and 3e4 are not integers on the wire.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

bool read(Fields& f, std::string_view name, Uuid& out) {
    const Json* v = f.take(name);
    if (v == nullptr || !v->is_string()) return false;
    const auto id = parse_uuid(v->get_ref<const std::string&>());
    if (!id) return false;
    out = *id;
    return true;
}

bool read(Fields& f, std::string_view name, std::string& out) {
    Json* v = f.take(name);
    if (v == nullptr || !v->is_string()) return false;
    out = std::move(v->get_ref<std::string&>());
    return true;
}

bool read(Fields& f, std::string_view name, bool& out) {
    const Json* v = f.take(name);
    if (v == nullptr || !v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool read(Fields& f, std::string_view name, uint64_t& out) {
    const Json* v = f.take(name);
    if (v == nullptr) return false;
    const auto n = as_unsigned(*v);
    if (!n) return false;
    out = *n;
    return true;
}

bool read(Fields& f, std::string_view name, uint32_t& out) {
    uint64_t wide = 0;
    if (!read(f, name, wide) || wide > UINT32_MAX) return false;
    out = static_cast<uint32_t>(wide);
    return true;
}

bool read(Fields& f, std::string_view name, std::vector<uint8_t>& out) {
    Json* v = f.take(name);
    if (v != nullptr && v->is_binary()) {
        out = std::move(static_cast<std::vector<uint8_t>&>(v->get_binary()));
        return true;
    }
    if (v == nullptr || !v->is_array()) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(v->size());
    for (const Json& el : *v) {
        const auto n = as_unsigned(el);
        if (!n || *n > 255) return false;
        bytes.push_back(static_cast<uint8_t>(*n));
    }
    out = std::move(bytes);
    return true;
}

bool read(Fields& f, std::string_view name, Json& out) {
    Json* v = f.take(name);
    if (v == nullptr) return false;
    if (v->is_binary()) {
        // An array of small numbers, kept as bytes while the frame was read: any JSON value is
        // taken here, so it is the array again.
        out = Json::array();
        for (const uint8_t b : v->get_binary()) out.push_back(b);
        return true;
    }
    out = std::move(*v);
    return true;
}

using Decoded = std::optional<ServerToDevice>;

template <class M>
Decoded if_read(bool ok, M&& message) {
    if (!ok) return std::nullopt;
    return ServerToDevice(std::forward<M>(message));
}

struct MessageKind {
    std::string_view type;
    Decoded (*decode)(Fields&);
};

// One row a message type; each reads its fields in the order an array lists them.
constexpr MessageKind kServerMessages[] = {
    {"exec", [](Fields& f) { Exec m; return if_read(read(f, "id", m.id) && read(f, "command", m.command) && read(f, "cwd", m.cwd) && read(f, "timeout_ms", m.timeout_ms), std::move(m)); }},
    {"read_file", [](Fields& f) { ReadFile m; return if_read(read(f, "id", m.id) && read(f, "path", m.path), std::move(m)); }},
    {"write_file", [](Fields& f) { WriteFile m; return if_read(read(f, "id", m.id) && read(f, "path", m.path) && read(f, "content", m.content) && read(f, "more", m.more), std::move(m)); }},
    {"write_file_chunk", [](Fields& f) { WriteFileChunk m; return if_read(read(f, "id", m.id) && read(f, "seq", m.seq) && read(f, "content", m.content) && read(f, "more", m.more), std::move(m)); }},
    {"mcp_call", [](Fields& f) { McpCall m; return if_read(read(f, "id", m.id) && read(f, "server", m.server) && read(f, "tool", m.tool) && read(f, "args", m.args), std::move(m)); }},
    {"list_tools", [](Fields& f) { ListTools m; return if_read(read(f, "id", m.id), std::move(m)); }},
    {"rtc_offer", [](Fields& f) { RtcOffer m; return if_read(read(f, "id", m.id) && read(f, "sdp", m.sdp) && read(f, "control", m.control) && read(f, "viewer", m.viewer), std::move(m)); }},
    {"call_ring", [](Fields& f) { CallRing m; return if_read(read(f, "call", m.call) && read(f, "from", m.from), std::move(m)); }},
    {"call_cancel", [](Fields& f) { CallCancel m; return if_read(read(f, "call", m.call), std::move(m)); }},
    {"fs_offer", [](Fields& f) { FsOffer m; return if_read(read(f, "id", m.id) && read(f, "share", m.share) && read(f, "sdp", m.sdp) && read(f, "consumer", m.consumer), std::move(m)); }},
    {"fs_revoke", [](Fields& f) { FsRevoke m; return if_read(read(f, "share", m.share), std::move(m)); }},
    {"cancel", [](Fields& f) { Cancel m; return if_read(read(f, "id", m.id), std::move(m)); }},
    {"status_query", [](Fields& f) { StatusQuery m; return if_read(read(f, "id", m.id), std::move(m)); }},
    {"revoke", [](Fields& f) { Revoke m; return if_read(read(f, "reason", m.reason), std::move(m)); }},
    {"shutdown", [](Fields& f) { Shutdown m; return if_read(read(f, "reconnect_after_ms", m.reconnect_after_ms), std::move(m)); }},
    {"ping", [](Fields&) { return if_read(true, Ping{}); }},
};

Result<ServerToDevice> decode_fields(std::string_view type, Fields& fields) {
    for (const MessageKind& kind : kServerMessages) {
        if (kind.type != type) continue;
        Decoded message = kind.decode(fields);
        if (!message || !fields.nothing_left()) return fail("The \"" + std::string(type) + "\" message has a missing, repeated or malformed field.");
        return std::move(*message);
    }
    return fail("The message type \"" + std::string(type) + "\" is unknown.");
}

}  // namespace

Result<ServerToDevice> server_message_from_json(std::string_view frame) {
    auto parsed = parse_frame(frame);
    if (!parsed) return fail("The frame is not one JSON value.");
    Json& value = *parsed;

    if (value.is_array()) {
        if (value.empty() || !value[0].is_string()) return fail("The message array does not begin with its type.");
        Fields fields(value);
        return decode_fields(value[0].get_ref<const std::string&>(), fields);
    }
    if (!value.is_object()) return fail("The frame is neither an object nor an array.");

    KeyCounts counts;
    TopLevelKeys counter(counts);
    if (!Json::sax_parse(frame.begin(), frame.end(), &counter)) return fail("The frame is not one JSON value.");
    const auto type_count = counts.find("type");
    if (type_count == counts.end() || type_count->second != 1) return fail("The message must name its type exactly once.");
    const Json* type = json_member(value, "type");
    if (type == nullptr || !type->is_string()) return fail("The message type is not a text.");
    Fields fields(value, counts);
    return decode_fields(type->get_ref<const std::string&>(), fields);
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

size_t decimal_digits(uint8_t b) { return b < 10 ? 1 : b < 100 ? 2 : 3; }

// The text of a byte array, "[104,105]": a file's bytes travel so, up to four characters a byte.
size_t byte_array_size(const std::vector<uint8_t>& bytes) {
    size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
    for (const uint8_t b : bytes) n += decimal_digits(b);
    return n;
}

// Written straight into its place in `out`, measured first, so a large file's text is made in
// one allocation and never grows by copying.
void append_byte_array(std::string& out, const std::vector<uint8_t>& bytes) {
    const size_t start = out.size();
    out.resize(start + byte_array_size(bytes));
    char* p = out.data() + start;
    *p++ = '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *p++ = ',';
        const uint8_t b = bytes[i];
        if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
        if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
        *p++ = static_cast<char>('0' + b % 10);
    }
    *p = ']';
}

// Member names are fixed ASCII words, written as they are; values go through the shared
// compact writer.
class MessageWriter {
public:
    MessageWriter(std::string& out, std::string_view type) : out_(out) {
        out_ += "{\"type\":\"";
        out_ += type;
        out_ += '"';
    }
    ~MessageWriter() { out_ += '}'; }
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    MessageWriter& uuid(std::string_view name, const Uuid& id) {
        member(name);
        out_ += '"';
        out_ += uuid_text(id);
        out_ += '"';
        return *this;
    }
    MessageWriter& text(std::string_view name, const std::string& value) {
        member(name);
        append_json_string(out_, value);
        return *this;
    }
    MessageWriter& word(std::string_view name, std::string_view ascii) {
        member(name);
        out_ += '"';
        out_ += ascii;
        out_ += '"';
        return *this;
    }
    MessageWriter& boolean(std::string_view name, bool value) {
        member(name);
        out_ += value ? "true" : "false";
        return *this;
    }
    template <class N>
    MessageWriter& number(std::string_view name, N value) {
        member(name);
        append_number(out_, value);
        return *this;
    }
    MessageWriter& bytes(std::string_view name, const std::vector<uint8_t>& value) {
        member(name);
        append_byte_array(out_, value);
        return *this;
    }
    MessageWriter& json(std::string_view name, const Json& value) {
        member(name);
        append_json_text(out_, value);
        return *this;
    }
    MessageWriter& texts(std::string_view name, const std::vector<std::string>& values) {
        member(name);
        out_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ += ',';
            append_json_string(out_, values[i]);
        }
        out_ += ']';
        return *this;
    }
    // The raw text of a member whose value the caller writes.
    std::string& raw(std::string_view name) {
        member(name);
        return out_;
    }

    template <class N>
    static void append_number(std::string& out, N value) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, res.ptr);
    }

private:
    void member(std::string_view name) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":";
    }
    std::string& out_;
};

void append_outcome(std::string& out, const CommandOutcome& o) {
    out += "{\"exit_code\":";
    MessageWriter::append_number(out, o.exit_code);
    out += ",\"stdout\":";
    append_json_string(out, o.stdout_text);
    out += ",\"stderr\":";
    append_json_string(out, o.stderr_text);
    out += ",\"truncated\":";
    out += o.truncated ? "true" : "false";
    out += '}';
}

void append_tool(std::string& out, const ToolEntry& tool) {
    out += "{\"name\":";
    append_json_string(out, tool.name);
    out += ",\"description\":";
    append_json_string(out, tool.description);
    out += ",\"input_schema\":";
    append_json_text(out, tool.input_schema);
    out += '}';
}

std::string_view state_word(RequestState state) {
    switch (state) {
        case RequestState::pending: return "pending";
        case RequestState::running: return "running";
        case RequestState::finished: return "finished";
        case RequestState::unknown: break;
    }
    return "unknown";
}

struct WriteMessage {
    std::string& out;

    void operator()(const Hello& m) const {
        MessageWriter(out, "hello").uuid("device_id", m.device_id).text("os", m.os).text("app_version", m.app_version).texts("folders", m.folders);
    }
    void operator()(const Heartbeat& m) const { MessageWriter(out, "heartbeat").boolean("busy", m.busy); }
    void operator()(const ApprovalPending& m) const { MessageWriter(out, "approval_pending").uuid("id", m.id); }
    void operator()(const OutputChunk& m) const {
        MessageWriter(out, "chunk").uuid("id", m.id).number("seq", m.seq).word("stream", m.is_stderr ? "stderr" : "stdout").text("data", m.data);
    }
    void operator()(const CommandResult& m) const {
        MessageWriter(out, "result").uuid("id", m.id).number("exit_code", m.outcome.exit_code).text("stdout", m.outcome.stdout_text).text("stderr", m.outcome.stderr_text).boolean("truncated", m.outcome.truncated);
    }
    void operator()(const FileResult& m) const {
        MessageWriter(out, "file_result").uuid("id", m.id).number("seq", m.seq).bytes("content", m.content).boolean("more", m.more).boolean("truncated", m.truncated);
    }
    void operator()(const McpResult& m) const { MessageWriter(out, "mcp_result").uuid("id", m.id).json("payload", m.payload); }
    void operator()(const ToolsList& m) const {
        MessageWriter w(out, "tools_list");
        std::string& list = w.uuid("id", m.id).raw("tools");
        list += '[';
        for (size_t i = 0; i < m.tools.size(); ++i) {
            if (i > 0) list += ',';
            append_tool(list, m.tools[i]);
        }
        list += ']';
    }
    void operator()(const RtcAnswer& m) const { MessageWriter(out, "rtc_answer").uuid("id", m.id).text("sdp", m.sdp); }
    void operator()(const FsAnswer& m) const { MessageWriter(out, "fs_answer").uuid("id", m.id).text("sdp", m.sdp); }
    void operator()(const ErrorReply& m) const {
        MessageWriter(out, "error").uuid("id", m.id).text("code", m.code).text("message", m.message);
    }
    void operator()(const StatusReply& m) const {
        MessageWriter w(out, "status_reply");
        std::string& result = w.uuid("id", m.id).word("state", state_word(m.state)).raw("result");
        if (m.result) append_outcome(result, *m.result);
        else result += "null";
    }
    void operator()(const Pong&) const { MessageWriter(out, "pong"); }
};

}  // namespace

void device_message_to_json(const DeviceToServer& message, std::string& out) {
    std::visit(WriteMessage{out}, message);
}

std::string device_message_to_text(const DeviceToServer& message) {
    std::string out;
    if (const auto* file = std::get_if<FileResult>(&message)) out.reserve(file_result_text_size(*file));
    device_message_to_json(message, out);
    return out;
}

size_t file_result_text_size(const FileResult& message) {
    // The envelope as written with no bytes, "[]" in place of the array.
    std::string envelope;
    WriteMessage{envelope}(FileResult{message.id, message.seq, {}, message.more, message.truncated});
    return envelope.size() - 2 + byte_array_size(message.content);
}

}  // namespace velmora
