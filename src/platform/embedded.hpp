#pragma once
#include <string_view>

namespace velmora {

// A file of scripts/ (by file name) compiled into the program; empty when there is none.
std::string_view embedded_file(std::string_view name);

}  // namespace velmora
