#pragma once
// Reading the active tab's page and acting on it through the tab script: the request goes out
// with the page bridge, the script's answer comes back as one text for the model. A reading also
// records the element labels the tool-call runner names clicks and fills with.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "shell/browser/page_bridge.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
struct Browser;

// At most this many element lines go into a reading's text; every label is recorded.
inline constexpr size_t kReadPageElementLines = 150;

// Sends {"action": action, ...extra members} to the page of the browser's active tab and answers
// its text.
Task<std::string> page_action(Brain& brain, Browser& browser, std::string action, Json extra,
                              PageRequestTiming timing = {});

// The page's numbered elements and visible text; replaces the brain's element labels.
Task<std::string> read_page_tool(Brain& brain, Browser& browser, PageRequestTiming timing = {});

// "[12] <button> Sign in" records 12 → "Sign in"; lines of any other shape record nothing.
std::map<int64_t, std::string> parse_element_labels(const std::vector<std::string>& lines);
// One text per element: "" for null, js_string for anything else.
std::vector<std::string> element_lines(const Json& elements);

// The extra members of click, fill and click_at: the named arguments, then "human" true and the
// "speed" when the call is humanized (the model's "human" decides when given; otherwise the
// settings' humanize, unless its speed is "instant").
Json humanized_extra(const Json& args, const Json& settings, std::initializer_list<const char*> names);
// The named arguments in order, null for a missing one.
Json copied_args(const Json& args, std::initializer_list<const char*> names);

}  // namespace velmora
