#include "brain/saved_workflows.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "shell/store/store.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr gunichar kInvalidByte = 0xFFFFFFFF;
constexpr gunichar kCapitalIWithDot = 0x0130;
constexpr gunichar kCapitalSigma = 0x03A3;

struct Char {
    gunichar code;  // kInvalidByte for one byte of invalid UTF-8
    std::string_view bytes;
};

std::vector<Char> decode_chars(std::string_view text) {
    std::vector<Char> out;
    size_t i = 0;
    while (i < text.size()) {
        const char* p = text.data() + i;
        const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
        // GLib refuses U+0000 too; kept as it is, like a bad byte, it lower-cases to itself.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back({kInvalidByte, text.substr(i, 1)});
            ++i;
            continue;
        }
        const size_t n = static_cast<size_t>(g_utf8_next_char(p) - p);
        out.push_back({c, text.substr(i, n)});
        i += n;
    }
    return out;
}

// Case_Ignorable and Cased of Unicode, as near as GLib's character data comes to them.
bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL: return true;
        default: break;
    }
    // Apostrophes, full stops, colons and middle dots inside words.
    static constexpr gunichar kInWordPunctuation[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018,
                                                      0x2019, 0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E,
                                                      0xFF1A};
    return std::find(std::begin(kInWordPunctuation), std::end(kInWordPunctuation), c) != std::end(kInWordPunctuation);
}

bool is_cased(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER: return true;
        default: break;
    }
    // Circled letters, Roman numerals and the like have a case without being letters.
    return c == 0x00AA || c == 0x00BA || g_unichar_tolower(c) != c || g_unichar_toupper(c) != c;
}

// Whether, looking from chars[at] in the direction `step` past case-ignorable characters, the
// first other character is a cased one.
bool cased_beside(const std::vector<Char>& chars, size_t at, ptrdiff_t step) {
    const auto end = static_cast<ptrdiff_t>(chars.size());
    for (ptrdiff_t i = static_cast<ptrdiff_t>(at) + step; i >= 0 && i < end; i += step) {
        const gunichar c = chars[static_cast<size_t>(i)].code;
        if (c == kInvalidByte) return false;
        if (is_case_ignorable(c)) continue;
        return is_cased(c);
    }
    return false;
}

std::string display_text(const Json* member) {
    return member && !member->is_null() ? json_to_js_string(*member) : std::string("undefined");
}

std::string name_key(const Json& workflow) {
    const auto name = json_string_member(workflow, "name");
    return full_lower_case(name ? *name : std::string());
}

}  // namespace

Json load_saved_workflows(const Store& store) {
    Json list = store.store_get(kSavedWorkflowsKey);
    return list.is_array() ? list : Json::array();
}

std::string full_lower_case(std::string_view text) {
    const std::vector<Char> chars = decode_chars(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        const Char& ch = chars[i];
        if (ch.code == kInvalidByte) out.append(ch.bytes);
        else if (ch.code == kCapitalIWithDot) out.append("i\xCC\x87");
        else if (ch.code == kCapitalSigma) {
            const bool word_final = cased_beside(chars, i, -1) && !cased_beside(chars, i, 1);
            out.append(word_final ? "\xCF\x82" : "\xCF\x83");
        } else out.append(unicode_lower(ch.bytes));
    }
    return out;
}

std::optional<size_t> find_saved_workflow(const Json& list, const std::optional<std::string>& id,
                                          const std::optional<std::string>& name) {
    if (!list.is_array()) return std::nullopt;
    if (id && !id->empty()) {
        for (size_t i = 0; i < list.size(); ++i)
            if (json_string_member(list[i], "id") == *id) return i;
        return std::nullopt;
    }
    if (!name || name->empty()) return std::nullopt;
    const std::string wanted = full_lower_case(trim_unicode(*name));
    for (size_t i = 0; i < list.size(); ++i)
        if (name_key(list[i]) == wanted) return i;
    return std::nullopt;
}

std::optional<Json> find_saved_workflow(const Json& items, const Json& message) {
    const std::optional<Json> wanted = clone_opt_value(json_member(message, "id"));
    if (!wanted || !items.is_array()) return std::nullopt;
    for (const Json& item : items)
        if (item.is_object())
            if (const Json* id = json_member(item, "id"); id && opt_value_eq(*id, wanted)) return item;
    return std::nullopt;
}

std::optional<Json> lookup_saved_workflow(const Json& list, const std::optional<std::string>& id,
                                          const std::optional<std::string>& name) {
    const auto at = find_saved_workflow(list, id, name);
    if (!at) return std::nullopt;
    return list[*at];
}

std::string saved_workflow_prompt(const Json& workflow) {
    std::string steps;
    if (const Json* list = json_member(workflow, "steps"); list && list->is_array())
        for (size_t i = 0; i < list->size(); ++i) {
            if (i) steps += '\n';
            steps += fmt::format("{}. {}", i + 1, display_text(&(*list)[i]));
        }
    std::string description;
    if (const Json* d = json_member(workflow, "description"); d && is_truthy(*d))
        description = fmt::format(" ({})", display_text(d));
    return fmt::format(
        "Run the saved workflow \"{}\"{}. Carry out these steps in order, verifying each worked before moving to the "
        "next and adapting if the page differs from what a step assumes:\n{}",
        display_text(json_member(workflow, "name")), description, steps);
}

}  // namespace velmora
