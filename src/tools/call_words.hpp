#pragma once
// A tool call told in words for the person who is asked about it or told that it ran: what it
// does and to what, the tab by its number and title, the memory by the query, the file by its
// path, a command by its text. No JSON and none of the tools' own names; values that came from
// outside are put on one line and cut short.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

class Brain;

struct CallWords {
    std::string words;  // "Read the page in tab 2: Example Domain"
    // The tab the words name, {id, url} as it was then; none for a call that names no tab.
    std::optional<Json> tab;
};

CallWords call_words(const Brain& brain, std::string_view tool, const Json& args);

// False when the tab the words named has gone or shows another address now: an approval of
// "the page in tab 2: Example Domain" is not one for whatever tab 2 or the active tab shows later.
bool call_words_still_hold(const Brain& brain, std::string_view tool, const Json& args, const CallWords& words);

}  // namespace velmora
