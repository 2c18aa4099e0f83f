# Checks the tool catalogues under config/tool_catalogues/ and compiles them into the program.
# Run as: cmake -DFILES=<json;...> -DOUT=<cpp> -P tool_catalogues.cmake
#
# A catalogue that the program could not read would leave the model without those tools, so its
# shape is checked here and a mistake fails the build: each file is a JSON array of objects with
# a text "name", a "description" (a text, or an array of lines) and an object "parameters".

cmake_minimum_required(VERSION 3.25)

if(NOT FILES OR NOT OUT)
  message(FATAL_ERROR "tool_catalogues.cmake needs -DFILES=... and -DOUT=...")
endif()

foreach(f ${FILES})
  file(READ "${f}" data)
  string(JSON kind ERROR_VARIABLE err TYPE "${data}")
  if(err)
    message(FATAL_ERROR "${f}: not JSON: ${err}")
  endif()
  if(NOT kind STREQUAL "ARRAY")
    message(FATAL_ERROR "${f}: must be an array of tool definitions")
  endif()
  string(JSON count LENGTH "${data}")
  if(count EQUAL 0)
    message(FATAL_ERROR "${f}: holds no tool")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name ERROR_VARIABLE err GET "${data}" ${i} name)
    string(JSON name_kind ERROR_VARIABLE err2 TYPE "${data}" ${i} name)
    if(err OR err2 OR NOT name_kind STREQUAL "STRING" OR NOT name MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "${f}: entry ${i} needs a \"name\" of lower-case letters, digits and _")
    endif()
    string(JSON description_kind ERROR_VARIABLE err TYPE "${data}" ${i} description)
    if(err OR NOT (description_kind STREQUAL "STRING" OR description_kind STREQUAL "ARRAY"))
      message(FATAL_ERROR "${f}: ${name} needs a \"description\" text or array of lines")
    endif()
    string(JSON parameters_kind ERROR_VARIABLE err TYPE "${data}" ${i} parameters)
    if(err OR NOT parameters_kind STREQUAL "OBJECT")
      message(FATAL_ERROR "${f}: ${name} needs a \"parameters\" object")
    endif()
  endforeach()
endforeach()

set(FUNCTION tool_catalogue_file)
set(ORIGIN "config/tool_catalogues/")
include("${CMAKE_CURRENT_LIST_DIR}/embed.cmake")
