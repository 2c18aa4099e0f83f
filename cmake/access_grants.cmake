# Turns config/access_grants.json into the header that src/acl.cpp compiles into the grant table.
# Run as: cmake -DINPUT=<json> -DOUTPUT=<header> -P access_grants.cmake
#
# The data is checked here so that a typo fails the build instead of silently granting nothing:
# every granted command must be one of the application's commands, every label pattern and URL
# pattern must have the simple form the matcher in src/acl.cpp understands.

cmake_minimum_required(VERSION 3.25)

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "access_grants.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()

file(READ "${INPUT}" data)

function(fail what)
  message(FATAL_ERROR "${INPUT}: ${what}")
endfunction()

# Sets <out> to the elements of the JSON array at <path...> (a CMake list); every element must be
# a string matching <regex>.
function(read_string_array out regex)
  set(path ${ARGN})
  string(JOIN "." where ${path})
  string(JSON kind ERROR_VARIABLE err TYPE "${data}" ${path})
  if(err)
    fail("missing ${where}: ${err}")
  endif()
  if(NOT kind STREQUAL "ARRAY")
    fail("${where} must be an array")
  endif()
  string(JSON count LENGTH "${data}" ${path})
  set(items "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON kind TYPE "${data}" ${path} ${i})
      if(NOT kind STREQUAL "STRING")
        fail("${where}[${i}] must be a string")
      endif()
      string(JSON item GET "${data}" ${path} ${i})
      if(NOT item MATCHES "${regex}")
        fail("${where}[${i}] \"${item}\" is not of the allowed form ${regex}")
      endif()
      list(APPEND items "${item}")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

set(command_form "^[a-z][a-z0-9_]*$")
# Plain characters and the wildcards * ? [..]; no comma, since the header joins patterns with one.
set(label_form "^[][A-Za-z0-9_.!*?-]+$")
# scheme://host-pattern with an optional path pattern; port, user and query are not supported.
set(url_form "^[a-z][a-z0-9+.-]*://[a-z0-9.*-]*(/[A-Za-z0-9._~/*-]*)?$")
set(identifier_form "^[a-z][a-z0-9-]*$")

read_string_array(commands "${command_form}" commands)
list(LENGTH commands command_count)
set(seen "")
foreach(c IN LISTS commands)
  if(c IN_LIST seen)
    fail("command ${c} is listed twice")
  endif()
  list(APPEND seen "${c}")
endforeach()

string(JSON capability_count ERROR_VARIABLE err LENGTH "${data}" capabilities)
if(err)
  fail("missing capabilities: ${err}")
endif()
if(capability_count EQUAL 0)
  fail("no capabilities")
endif()

set(grant_lines "")
set(capability_ids "")
math(EXPR last_capability "${capability_count} - 1")
foreach(ci RANGE ${last_capability})
  string(JSON id ERROR_VARIABLE err GET "${data}" capabilities ${ci} identifier)
  if(err OR NOT id MATCHES "${identifier_form}")
    fail("capabilities[${ci}] needs an identifier of the form ${identifier_form}")
  endif()
  if(id IN_LIST capability_ids)
    fail("capability ${id} is defined twice")
  endif()
  list(APPEND capability_ids "${id}")

  string(JSON local ERROR_VARIABLE err GET "${data}" capabilities ${ci} local)
  string(JSON local_kind ERROR_VARIABLE err2 TYPE "${data}" capabilities ${ci} local)
  if(err OR err2 OR NOT local_kind STREQUAL "BOOLEAN")
    fail("capability ${id}: \"local\" must be true or false")
  endif()
  read_string_array(remote "${url_form}" capabilities ${ci} remote)
  read_string_array(windows "${label_form}" capabilities ${ci} windows)
  read_string_array(webviews "${label_form}" capabilities ${ci} webviews)
  read_string_array(granted "${command_form}" capabilities ${ci} commands)

  # The contexts of a capability, in order: local first, then each remote pattern.
  set(contexts "")
  if(local)
    list(APPEND contexts "local")
  endif()
  foreach(pattern IN LISTS remote)
    list(APPEND contexts "${pattern}")
  endforeach()
  list(LENGTH contexts context_count)
  list(LENGTH windows window_count)
  list(LENGTH webviews webview_count)
  if(context_count EQUAL 0)
    fail("capability ${id} is neither local nor for any remote pattern, so it grants nothing")
  endif()
  if(window_count EQUAL 0 AND webview_count EQUAL 0)
    fail("capability ${id} names no window and no web view, so it grants nothing")
  endif()

  string(JOIN "," windows_joined ${windows})
  string(JOIN "," webviews_joined ${webviews})
  foreach(c IN LISTS granted)
    if(NOT c IN_LIST commands)
      fail("capability ${id} grants ${c}, which is not one of the application's commands")
    endif()
    # One grant per context; a command granted twice gets both grants, in data order.
    set(context_index 0)
    while(context_index LESS context_count)
      list(GET contexts ${context_index} pattern)
      if(pattern STREQUAL "local")
        set(pattern "")
      endif()
      string(APPEND grant_lines
        "    {\"${c}\", \"${id}\", \"${pattern}\", \"${windows_joined}\", \"${webviews_joined}\"},\n")
      math(EXPR context_index "${context_index} + 1")
    endwhile()
  endforeach()
endforeach()

set(command_lines "")
foreach(c IN LISTS commands)
  string(APPEND command_lines "    \"${c}\",\n")
endforeach()

set(header "// Generated from config/access_grants.json by cmake/access_grants.cmake. Do not edit.
#pragma once
#include <string_view>

namespace velmora::access_data {

struct GrantRecord {
    std::string_view command;
    std::string_view capability;
    std::string_view remote_pattern;  // empty: the grant is for the program's own pages
    std::string_view windows;         // label patterns joined with \",\"
    std::string_view webviews;        // label patterns joined with \",\"
};

// Every command the application answers, granted or not.
inline constexpr std::string_view kApplicationCommands[] = {
${command_lines}};

inline constexpr GrantRecord kGrants[] = {
${grant_lines}};

}  // namespace velmora::access_data
")

# Rewrite only on a real change, so editing the script's comments does not rebuild the core.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${header}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
