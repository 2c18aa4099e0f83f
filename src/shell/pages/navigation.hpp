#pragma once
#include <string_view>

namespace velmora {

// The navigation filter of the trusted web views ("main", "sidebar", "options"): only the
// program's own ql pages and about: pages may load there, so a link in the side panel can
// never replace a trusted page with a web site.
bool is_allowed_navigation(std::string_view url);

// Voice input: the side panel showing one of the program's own pages may record sound, and
// nothing else may use the microphone or the camera.
bool may_record_audio(std::string_view label, std::string_view url, bool audio, bool video);

}  // namespace velmora
