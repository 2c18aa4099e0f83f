#pragma once
// The files of config/tool_catalogues/ compiled into the program (the build generates the body).
#include <string_view>

namespace velmora {

// A catalogue file's text by file name ("page_tools.json"); empty when there is none.
std::string_view tool_catalogue_file(std::string_view name);

}  // namespace velmora
