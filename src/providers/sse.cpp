#include "providers/sse.hpp"

#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/async/strand.hpp"
#include "providers/sse_texts.hpp"
#include "providers/retry.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

enum class Scan { valid, incomplete_tail, invalid };

// Where the first byte that is not part of a complete valid character sits, and why.
Scan scan_utf8(std::string_view s, size_t& stop_at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        i = skip_ascii_blocks(s, i);
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char ch = decode_utf8_at(s, i);
        if (!ch.valid) {
            stop_at = i;
            return ch.truncated ? Scan::incomplete_tail : Scan::invalid;
        }
        i += ch.size;
    }
    stop_at = n;
    return Scan::valid;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_data(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    // Other white space (no-break space and the like) is rare enough to take the slow road.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
        return trim_unicode(s);
    return s;
}

int64_t index_of(const Json& payload) {
    const Json* index = json_member(payload, "index");
    if (index && index->is_number_integer()) return index->get<int64_t>();
    return 0;
}

// The text that explains an error member: its message, else its type, else the member itself.
std::string error_detail(const Json& error) {
    if (error.is_string()) return error.get<std::string>();
    for (const char* key : {"message", "type"}) {
        if (auto text = json_string_member(error, key); text && !text->empty()) return *text;
    }
    return dump_json(error);
}

}  // namespace

// ---- what the stream handlers share ----

std::string stream_error_message(std::string_view label, const Json& error) {
    std::string detail = error_detail(error);
    if (!detail.empty() && detail.back() != '.' && detail.back() != '!' && detail.back() != '?') detail += '.';
    return fmt::format("{} reported an error in the middle of its answer: {}", label_subject(label), detail);
}

void send_to(const DeltaSink& sink, std::string_view piece) {
    if (sink) sink(piece);
}

bool fits(size_t held, size_t more, size_t cap) { return more <= cap && held <= cap - more; }

SseStep past_cap(std::string_view what, std::string_view label, size_t cap) {
    return SseStep::halt(fmt::format("{} from {} grew past {}, so the stream was ended there. Try again, or ask for "
                                     "a shorter answer.",
                                     what, label_inside(label), size_text(cap)));
}

SseStep too_many_parts(std::string_view label, size_t cap) {
    return SseStep::halt(fmt::format("{} sent more than {} tool calls in one answer, so the stream was ended there.",
                                     label_subject(label), cap));
}

// ---- decoder ----

namespace {

// Where the event that starts at `from` ends in text that still holds its CR LF pairs: the
// position of the line end that closes its last line, with `after` set past the blank line that
// follows (LF LF or LF CR LF; the CR of a CR LF before the first LF stays in the event, where the
// line's trimming drops it). npos when no such pair lies before `end`.
size_t raw_event_end(std::string_view text, size_t from, size_t end, size_t& after) {
    const char* p = text.data();
    while (from < end) {
        const void* nl = std::memchr(p + from, '\n', end - from);
        if (!nl) return std::string_view::npos;
        const size_t q = static_cast<size_t>(static_cast<const char*>(nl) - p);
        if (q + 1 < end && p[q + 1] == '\n') {
            after = q + 2;
            return q;
        }
        if (q + 2 < end && p[q + 1] == '\r' && p[q + 2] == '\n') {
            after = q + 3;
            return q;
        }
        from = q + 1;
    }
    return std::string_view::npos;
}

}  // namespace

void SseDecoder::feed(std::string&& bytes) {
    // What the last piece left unframed goes first (next_event has normally taken it already).
    buffer_piece_rest();
    std::string input;
    if (!pending_.empty()) {
        input = std::move(pending_);
        pending_.clear();
        input.append(bytes);
    } else {
        input = std::move(bytes);
    }
    size_t stop_at = 0;
    switch (scan_utf8(input, stop_at)) {
        case Scan::valid: piece_end_ = input.size(); break;
        case Scan::incomplete_tail: piece_end_ = stop_at; break;
        case Scan::invalid:
            input = utf8_lossy(input);
            piece_end_ = input.size();
            break;
    }
    piece_ = std::move(input);
    piece_at_ = 0;
}

void SseDecoder::buffer_piece_rest() {
    if (piece_at_ < piece_end_) append_text(std::string_view(piece_).substr(piece_at_, piece_end_ - piece_at_));
    if (piece_end_ < piece_.size()) pending_.assign(piece_, piece_end_, std::string::npos);
    piece_.clear();
    piece_at_ = piece_end_ = 0;
}

void SseDecoder::append_text(std::string_view valid) {
    if (valid.empty()) return;
    // A CR held back from the previous piece: with an LF here the pair is one line end.
    if (cr_pending_) {
        cr_pending_ = false;
        if (valid.front() != '\n') text_ += '\r';
    }
    // Hold back a CR that ends the piece: its LF may be the first byte of the next one, and a
    // CR LF pair taken apart would hide the blank line that ends an event.
    if (valid.back() == '\r') {
        cr_pending_ = true;
        valid.remove_suffix(1);
    }
    size_t i = 0;
    for (;;) {
        const void* cr = std::memchr(valid.data() + i, '\r', valid.size() - i);
        if (!cr) {
            text_.append(valid.substr(i));
            return;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - valid.data());
        if (at + 1 < valid.size() && valid[at + 1] == '\n') {
            text_.append(valid.substr(i, at - i));  // CR LF becomes LF
        } else {
            text_.append(valid.substr(i, at + 1 - i));
        }
        i = at + 1;
    }
}

std::optional<std::string_view> SseDecoder::event_data(std::string_view event) {
    // Most events hold one data line; its text is handed out in place. A line read in place may
    // still end in the CR of its CR LF, which the trimming drops as it drops any other.
    std::optional<std::string_view> single;
    bool joined = false;
    bool any_text = false;
    size_t i = 0;
    while (i <= event.size()) {
        const void* nl = std::memchr(event.data() + i, '\n', event.size() - i);
        const size_t eol = nl ? static_cast<size_t>(static_cast<const char*>(nl) - event.data()) : event.size();
        const std::string_view line = event.substr(i, eol - i);
        if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
            const std::string_view value = trim_data(line.substr(5));
            if (!value.empty()) any_text = true;
            if (!single && !joined) {
                single = value;
            } else {
                if (!joined) {
                    scratch_.assign(*single);
                    joined = true;
                }
                scratch_ += '\n';
                scratch_.append(value);
            }
        }
        i = eol + 1;
    }
    if (!any_text) return std::nullopt;
    if (joined) return std::string_view(scratch_);
    return single;
}

std::optional<std::string_view> SseDecoder::next_event() {
    for (;;) {
        // In place: nothing unfinished waits in the buffer, so the piece's next event starts at
        // piece_at_ and, when it ends inside the piece, is read where it lies.
        if (piece_at_ < piece_end_ && head_ >= text_.size() && !cr_pending_) {
            text_.clear();
            head_ = scanned_ = 0;
            size_t after = 0;
            const size_t end = raw_event_end(piece_, piece_at_, piece_end_, after);
            if (end == std::string_view::npos) {
                buffer_piece_rest();
                continue;
            }
            const std::string_view event(piece_.data() + piece_at_, end - piece_at_);
            piece_at_ = after;
            if (auto data = event_data(event)) return data;
            continue;
        }

        const size_t from = std::max(head_, scanned_);
        const size_t boundary = text_.find("\n\n", from, 2);
        if (boundary == std::string::npos) {
            // The last byte may be the first half of a boundary.
            scanned_ = text_.size() > head_ ? text_.size() - 1 : head_;
            // The unfinished event goes on in the piece: its bytes up to the end of the piece's
            // first event join it in the buffer, and the rest is read in place again.
            if (piece_at_ < piece_end_) {
                size_t after = 0;
                const size_t end = raw_event_end(piece_, piece_at_, piece_end_, after);
                if (end == std::string_view::npos) {
                    buffer_piece_rest();
                } else {
                    append_text(std::string_view(piece_).substr(piece_at_, after - piece_at_));
                    piece_at_ = after;
                }
                continue;
            }
            if (!piece_.empty()) buffer_piece_rest();  // an incomplete last character
            if (head_ > 0 && (head_ >= text_.size() || head_ > (size_t{1} << 16))) {
                text_.erase(0, head_);
                scanned_ -= std::min(scanned_, head_);
                head_ = 0;
            }
            return std::nullopt;
        }
        const std::string_view event(text_.data() + head_, boundary - head_);
        head_ = boundary + 2;
        scanned_ = head_;
        if (auto data = event_data(event)) return data;
    }
}

// ---- reader ----

Task<Result<void>> read_sse_events(HttpResponse response, const SseEventHandler& handler, StopSignal& stop,
                                   uint64_t idle_limit_ms, std::string_view label, const StreamLimits& limits) {
    // An event that is not JSON is skipped.
    const SseTextHandler parsed = [&handler](std::string_view data) {
        auto payload = parse_json(data);
        return payload ? handler(*payload) : SseStep::next();
    };
    co_return co_await read_sse_texts(std::move(response), parsed, stop, idle_limit_ms, label, limits);
}

Task<ProviderResult<void>> read_provider_stream(HttpResponse response, const SseEventHandler& handler,
                                                StopSignal& stop, uint64_t idle_limit_ms, std::string_view label,
                                                const StreamLimits& limits) {
    auto read = co_await read_sse_events(std::move(response), handler, stop, idle_limit_ms, label, limits);
    if (stop.fired()) co_return provider_stopped();
    if (!read) co_return provider_fail(std::move(read.error()));
    co_return ProviderResult<void>{};
}

std::string size_text(size_t bytes) {
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string json_str_field(const Json& value, std::string_view name) {
    return json_string_member(value, name).value_or("");
}

DeltaSink forward_delta(std::atomic<bool>& seen, DeltaSink inner) {
    return [&seen, inner = std::move(inner)](std::string_view piece) {
        seen.exchange(true);
        if (inner) inner(piece);
    };
}

// ---- chat completions ----

SseStep openai_stream_event(OpenAiStreamState& state, const Json& payload) {
    if (const Json* usage = json_member(payload, "usage"); usage && is_truthy(*usage)) state.usage = *usage;
    if (state.model.empty()) state.model = json_str_field(payload, "model");
    // A provider that fails after the stream began says so in a chunk of its own; ending
    // quietly would pass a partial answer off as a whole one.
    if (const Json* error = json_member(payload, "error"); error && is_truthy(*error))
        return SseStep::halt(stream_error_message(state.label, *error));

    const Json* choices = json_member(payload, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return SseStep::next();
    const Json* delta = json_member((*choices)[0], "delta");
    if (!delta || !is_truthy(*delta)) return SseStep::next();

    const StreamLimits& limits = state.limits;
    if (auto content = json_string_member(*delta, "content"); content && !content->empty()) {
        if (!fits(state.text.size(), content->size(), limits.answer_bytes))
            return past_cap("The answer", state.label, limits.answer_bytes);
        state.text += *content;
        send_to(state.text_sink, *content);
    }
    const Json* parts = json_member(*delta, "tool_calls");
    if (!parts || !parts->is_array()) return SseStep::next();
    for (const Json& part : *parts) {
        const int64_t index = index_of(part);
        if (!state.tool_calls.count(index) && state.tool_calls.size() >= limits.parts)
            return too_many_parts(state.label, limits.parts);
        StreamedToolCall& call = state.tool_calls[index];
        if (auto id = json_string_member(part, "id"); id && !id->empty()) call.id = *id;
        if (const Json* fn = json_member(part, "function")) {
            if (auto name = json_string_member(*fn, "name"); name && !name->empty()) call.name = *name;
            if (auto args = json_string_member(*fn, "arguments"); args && !args->empty()) {
                if (!fits(call.arguments.size(), args->size(), limits.tool_args_bytes))
                    return past_cap("The arguments of a tool call", state.label, limits.tool_args_bytes);
                call.arguments += *args;
            }
        }
    }
    return SseStep::next();
}

SseEventHandler openai_stream_handler(OpenAiStreamState& state) {
    return [&state](const Json& payload) { return openai_stream_event(state, payload); };
}

std::optional<ToolCall> next_streamed_tool_call(std::map<int64_t, StreamedToolCall>& parts) {
    while (!parts.empty()) {
        auto node = parts.extract(parts.begin());
        StreamedToolCall& part = node.mapped();
        if (part.name.empty()) continue;
        ToolCall call;
        call.id = part.id.empty() ? "call_" + random_id(8) : std::move(part.id);
        call.name = std::move(part.name);
        ToolArgs args = read_tool_args(part.arguments);
        call.args = std::move(args.args);
        call.args_error = std::move(args.error);
        return call;
    }
    return std::nullopt;
}

ModelReply openai_stream_reply(OpenAiStreamState& state) {
    std::vector<ToolCall> calls;
    while (auto call = next_streamed_tool_call(state.tool_calls)) calls.push_back(std::move(*call));
    ModelReply reply = assistant_reply(state.text, std::move(calls));
    reply.usage = state.usage;
    if (!state.model.empty()) reply.model = state.model;
    return reply;
}

// ---- Anthropic ----

SseStep anthropic_stream_event(AnthropicStreamState& state, const Json& payload) {
    const std::string type = json_str_field(payload, "type");
    if (type == "error") {
        const Json* error = json_member(payload, "error");
        return SseStep::halt(stream_error_message(state.label, error ? *error : payload));
    }
    const StreamLimits& limits = state.limits;
    const auto add_thinking = [&](size_t bytes) {
        if (!fits(state.thinking_bytes, bytes, limits.thinking_bytes)) return false;
        state.thinking_bytes += bytes;
        return true;
    };
    if (type == "content_block_start") {
        const int64_t index = index_of(payload);
        if (!state.blocks.count(index) && state.blocks.size() >= limits.parts)
            return too_many_parts(state.label, limits.parts);
        const Json* described = json_member(payload, "content_block");
        const Json empty = Json::object();
        const Json& d = described ? *described : empty;
        AnthropicBlock block;
        const std::string kind = json_str_field(d, "type");
        if (kind == "tool_use") {
            block.kind = AnthropicBlock::Kind::tool_use;
            block.id = json_str_field(d, "id");
            block.name = json_str_field(d, "name");
        } else if (kind == "thinking") {
            block.kind = AnthropicBlock::Kind::thinking;
            block.thinking = json_str_field(d, "thinking");
            block.signature = json_str_field(d, "signature");
            if (!add_thinking(block.thinking.size() + block.signature.size()))
                return past_cap("The reasoning", state.label, limits.thinking_bytes);
        } else if (kind == "redacted_thinking") {
            block.kind = AnthropicBlock::Kind::redacted_thinking;
            const Json* data = json_member(d, "data");
            block.data = data ? *data : Json();
        }
        state.blocks[index] = std::move(block);
        return SseStep::next();
    }
    if (type != "content_block_delta") return SseStep::next();

    const int64_t index = index_of(payload);
    const Json* found = json_member(payload, "delta");
    const Json empty = Json::object();
    const Json& delta = found ? *found : empty;
    const std::string kind = json_str_field(delta, "type");
    auto block = state.blocks.find(index);
    const auto is = [&](AnthropicBlock::Kind k) { return block != state.blocks.end() && block->second.kind == k; };
    if (kind == "text_delta") {
        const std::string text = json_str_field(delta, "text");
        if (!fits(state.text.size(), text.size(), limits.answer_bytes))
            return past_cap("The answer", state.label, limits.answer_bytes);
        state.text += text;
        send_to(state.text_sink, text);
    } else if (kind == "thinking_delta") {
        const std::string thinking = json_str_field(delta, "thinking");
        if (!add_thinking(thinking.size())) return past_cap("The reasoning", state.label, limits.thinking_bytes);
        if (is(AnthropicBlock::Kind::thinking)) block->second.thinking += thinking;
        send_to(state.thinking_sink, thinking);
    } else if (kind == "signature_delta") {
        const std::string signature = json_str_field(delta, "signature");
        if (!add_thinking(signature.size())) return past_cap("The reasoning", state.label, limits.thinking_bytes);
        if (is(AnthropicBlock::Kind::thinking)) block->second.signature += signature;
    } else if (kind == "input_json_delta") {
        if (is(AnthropicBlock::Kind::tool_use)) {
            const std::string partial = json_str_field(delta, "partial_json");
            std::string& input = block->second.input;
            if (!fits(input.size(), partial.size(), limits.tool_args_bytes))
                return past_cap("The arguments of a tool call", state.label, limits.tool_args_bytes);
            input += partial;
        }
    }
    return SseStep::next();
}

SseEventHandler anthropic_stream_handler(AnthropicStreamState& state) {
    return [&state](const Json& payload) { return anthropic_stream_event(state, payload); };
}

ModelReply anthropic_stream_reply(const AnthropicStreamState& state) {
    std::vector<ToolCall> calls;
    Json thinking = Json::array();
    for (const auto& [index, block] : state.blocks) {
        switch (block.kind) {
            case AnthropicBlock::Kind::tool_use: {
                ToolCall call;
                call.id = block.id;
                call.name = block.name;
                ToolArgs args = read_tool_args(block.input);
                call.args = std::move(args.args);
                call.args_error = std::move(args.error);
                calls.push_back(std::move(call));
                break;
            }
            case AnthropicBlock::Kind::thinking:
                thinking.push_back({{"type", "thinking"}, {"thinking", block.thinking}, {"signature", block.signature}});
                break;
            case AnthropicBlock::Kind::redacted_thinking:
                thinking.push_back({{"type", "redacted_thinking"}, {"data", block.data}});
                break;
            case AnthropicBlock::Kind::other: break;
        }
    }
    ModelReply reply = assistant_reply(state.text, std::move(calls));
    if (!thinking.empty()) reply.message["thinking"] = std::move(thinking);
    return reply;
}

}  // namespace velmora
