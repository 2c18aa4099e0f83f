#include "tools/agent/memory_tools.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brain/memory/chunking.hpp"
#include "brain/memory/retrieval.hpp"
#include "shell/app_state.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

constexpr size_t kNoteTitleUnits = 40;

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// String() of the argument when it is truthy, else "".
std::string text_arg(const Json& args, std::string_view key) {
    const Json* v = json_member(args, key);
    return v && is_truthy(*v) ? js_string(*v) : std::string();
}

// A finite number other than 0 limits the hits (to at least 1, fraction cut); anything else
// leaves it to the settings.
std::optional<uint64_t> limit_arg(const Json& args) {
    const Json* v = json_member(args, "k");
    const double x = v ? value_to_number(*v) : 0.0;
    if (!std::isfinite(x) || x == 0) return std::nullopt;
    const double k = std::max(1.0, std::trunc(x));
    if (k >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(k);
}

Task<void> save_chunks(Memory& memory, Json settings, std::string title, std::string url,
                       std::vector<std::string> chunks) {
    std::vector<std::string> texts = chunks;
    auto vectors = co_await embed_document(memory, std::move(settings), std::move(texts));
    save_memory_chunks(memory.store, title, url, chunks, vectors);
}

Task<ToolOutput> run_search_memory(Memory& memory, Json args, Json settings) {
    std::string query = text_arg(args, "query");
    const std::optional<uint64_t> limit = limit_arg(args);
    std::string text = co_await search_memory_tool(memory, std::move(query), limit, std::move(settings));
    co_return ToolOutput{std::move(text), std::nullopt};
}

Task<ToolOutput> run_save_to_memory(Memory& memory, Json args, Json settings) {
    std::optional<std::string> title;
    if (const Json* t = json_member(args, "title"); t && t->is_string()) title = t->get<std::string>();
    std::string note = text_arg(args, "text");
    std::string text = co_await save_to_memory_tool(memory, std::move(note), std::move(title), std::move(settings));
    co_return ToolOutput{std::move(text), std::nullopt};
}

Task<ToolOutput> run_remember_page(Memory& memory, AppState& app, Json settings, PageRequestTiming timing) {
    std::string text = co_await remember_page(memory, app, std::move(settings), timing);
    co_return ToolOutput{std::move(text), std::nullopt};
}

}  // namespace

Json first_present_value(const Json* first, const Json* second) {
    if (first && is_truthy(*first)) return *first;
    if (second && is_truthy(*second)) return *second;
    return Json("");
}

void add_memory_tools(ToolRegistry& tools, Memory& memory, AppState& app, PageRequestTiming page_timing) {
    tools.add("search_memory",
              [&memory](Json args, Json settings) { return run_search_memory(memory, std::move(args), std::move(settings)); });
    tools.add("save_to_memory",
              [&memory](Json args, Json settings) { return run_save_to_memory(memory, std::move(args), std::move(settings)); });
    tools.add("remember_page", [&memory, &app, page_timing](Json, Json settings) {
        return run_remember_page(memory, app, std::move(settings), page_timing);
    });
}

Task<std::string> search_memory_tool(Memory& memory, std::string query, std::optional<uint64_t> limit, Json settings) {
    query = trimmed(query);
    if (memory.index.view()->items.empty()) co_return "Your memory is empty. Use remember_page to save pages first.";
    const auto hits = co_await rank_memory(memory, std::move(query), std::move(settings), limit.value_or(0));
    if (hits.empty()) co_return "No relevant matches in your memory.";
    std::string out = "From your memory:";
    for (const auto& hit : hits) out += "\n" + format_memory_hit(hit);
    co_return out;
}

Task<std::string> save_to_memory_tool(Memory& memory, std::string text, std::optional<std::string> title,
                                      Json settings) {
    const std::string body = trimmed(text);
    if (body.empty()) co_return "Nothing to save — provide some text.";
    std::vector<std::string> chunks = chunk_text(body);
    if (chunks.empty()) co_return "Nothing to save — the text was empty.";
    std::string name = title ? trimmed(*title) : std::string();
    if (name.empty()) name = squash_whitespace(utf16_slice(body, 0, kNoteTitleUnits));
    if (name.empty()) name = "Note";
    const size_t count = chunks.size();
    std::string no_address;
    co_await save_chunks(memory, std::move(settings), name, std::move(no_address), std::move(chunks));
    co_return fmt::format("Saved {} snippet{} as \"{}\" to memory.", count, plural(count), name);
}

Task<std::string> remember_page(Memory& memory, AppState& app, Json settings, PageRequestTiming timing) {
    const Json tab = active_tab(app);
    const auto id = tab_id_arg(tab);
    if (!is_truthy(tab) || !id) co_return "No active tab found.";
    if (is_unactionable_page(tab))
        co_return fmt::format(
            "There's no web page open to read (currently {}). Ask the user to open a website, or paste the page's URL "
            "or text.",
            current_page_label(tab));

    Json request{{"action", "read_page"}};
    // An active tab was found, so the browser exists.
    const Json reply = co_await request_page(app, *app.browser, static_cast<uint64_t>(*id), std::move(request), timing);
    if (reply.is_null()) co_return "Could not read the page: no response.";
    const Json* ok = json_member(reply, "ok");
    if (!reply.is_object() || !ok || !is_truthy(*ok))
        co_return fmt::format("Could not read the page: {}.", field_to_js_string(reply, "error"));

    const Json* data = json_member(reply, "data");
    const bool readable = data && data->is_object();
    const Json url = first_present_value(readable ? json_member(*data, "url") : nullptr, json_member(tab, "url"));
    const Json title = first_present_value(readable ? json_member(*data, "title") : nullptr, json_member(tab, "title"));
    const Json text = first_present_value(readable ? json_member(*data, "text") : nullptr, nullptr);

    std::vector<std::string> chunks = chunk_text(text.is_string() ? text.get<std::string>() : std::string());
    if (chunks.empty()) co_return "This page has no readable text to remember.";
    std::string name = "Untitled page";
    if (title.is_string() && !title.get_ref<const std::string&>().empty()) name = title.get<std::string>();
    else if (url.is_string() && !url.get_ref<const std::string&>().empty()) name = url.get<std::string>();
    const std::string address = url.is_string() ? url.get<std::string>() : std::string();
    const size_t count = chunks.size();
    co_await save_chunks(memory, std::move(settings), name, address, std::move(chunks));
    co_return fmt::format("Saved {} snippet{} from \"{}\" to memory.", count, plural(count), name);
}

}  // namespace velmora
