# Turns the files given in FILES (a ;-list of absolute paths) into one C++ source OUT with a
# lookup function, so the page scripts and style sheets ship inside the program. FUNCTION names
# the lookup function (embedded_file unless given) and ORIGIN says where the files came from.
if(NOT FUNCTION)
  set(FUNCTION embedded_file)
endif()
if(NOT ORIGIN)
  set(ORIGIN "scripts/")
endif()
set(body "// Generated from the files under ${ORIGIN}; do not edit.\n#include <string_view>\n\nnamespace velmora {\n\nstd::string_view ${FUNCTION}(std::string_view name) {\n")
foreach(f ${FILES})
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" content HEX)
  string(LENGTH "${content}" hexlen)
  math(EXPR bytes "${hexlen} / 2")
  # Hex escapes keep any byte sequence (quotes, backslashes, raw-string terminators) intact.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${content}")
  string(APPEND body "    if (name == \"${name}\") return std::string_view(\"${escaped}\", ${bytes});\n")
endforeach()
string(APPEND body "    return {};\n}\n\n}  // namespace velmora\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
