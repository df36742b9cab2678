# Each rule of the layering refuses what it must, on a small tree: a sound
# tree of one module from each stack, then that tree with one include or
# link more, which must give exactly one error naming the file, the include
# (or link) and the rule.
#   cmake -DWORK_DIR=<scratch folder> -P layering_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../src/layering.cmake)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR not given")
endif()
set(root ${WORK_DIR}/src)

# The sound tree: <module>: what it links | what its header includes.
set(sound_tree
  "base:|"
  "ssh:base|base"
  "style:|"
  "tea:style base|style base"
  "service:base|base"
  "cmd:ssh tea service|ssh tea service"
)

# Writes the sound tree, with one more file (module/file including a
# header) and one more link (module:linked) when given.
function(write_tree extra_file extra_include extra_link)
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS sound_tree)
    string(REGEX MATCH "^([a-z]+):([^|]*)\\|(.*)$" _ "${entry}")
    set(module ${CMAKE_MATCH_1})
    set(links ${CMAKE_MATCH_2})
    set(includes ${CMAKE_MATCH_3})
    separate_arguments(links)
    separate_arguments(includes)
    if(extra_link MATCHES "^${module}:(.+)$")
      list(APPEND links ${CMAKE_MATCH_1})
    endif()
    set(brovik_links_${module} ${links} PARENT_SCOPE)
    set(text "#pragma once\n")
    foreach(used IN LISTS includes)
      string(APPEND text "#include \"${used}/${used}.hpp\"\n")
    endforeach()
    file(WRITE ${root}/${module}/${module}.hpp "${text}")
  endforeach()
  if(extra_file)
    file(WRITE ${root}/${extra_file} "// a unit\n#include <string>\n  #  include \"${extra_include}\"  // why\n")
  endif()
endfunction()

set(failures "")
set(modules base ssh style tea service cmd)

write_tree("" "" "")
brovik_layering_errors(errors ${root} ${modules})
if(errors)
  list(APPEND failures "the sound tree is refused: ${errors}")
endif()

# <what is added: file|include|link> => <the one error expected>
set(cases
  "ssh/relay.cpp|style/style.hpp|ssh:style => src/ssh/relay.cpp: #include \"style/style.hpp\": the device stack never includes the UI stack ("
  "tea/screen.cpp|ssh/ssh.hpp|tea:ssh => src/tea/screen.cpp: #include \"ssh/ssh.hpp\": the UI stack never includes the device stack ("
  "service/shots.cpp|tea/tea.hpp|service:tea => src/service/shots.cpp: #include \"tea/tea.hpp\": the service side never includes the UI stack ("
  "ssh/keys.hpp|cmd/cmd.hpp|ssh:cmd => src/ssh/keys.hpp: #include \"cmd/cmd.hpp\": nothing below the commands includes cmd ("
  "service/http.cpp|ssh/ssh.hpp| => src/service/http.cpp: #include \"ssh/ssh.hpp\": a module includes only what its link line reaches, and brovik_service does not link brovik_ssh"
  "||base:style => src/base/CMakeLists.txt: brovik_base links brovik_style: every link is needed by an include, and no file of base includes style/"
  # Through the link lines: cmd reaches base through ssh, which is fine.
  "cmd/root.cpp|base/base.hpp| => "
)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^=]*) => (.*)$" _ "${case}")
  set(file "${CMAKE_MATCH_1}")
  set(include "${CMAKE_MATCH_2}")
  set(link "${CMAKE_MATCH_3}")
  set(expected "${CMAKE_MATCH_4}")
  write_tree("${file}" "${include}" "${link}")
  brovik_layering_errors(errors ${root} ${modules})
  list(LENGTH errors count)
  if(expected STREQUAL "")
    if(count GREATER 0)
      list(APPEND failures "${file} including ${include}: expected no error, got: ${errors}")
    endif()
  elseif(NOT count EQUAL 1)
    list(APPEND failures "${file} ${link}: expected one error starting \"${expected}\", got ${count}: ${errors}")
  else()
    string(FIND "${errors}" "${expected}" at)
    if(NOT at EQUAL 0)
      list(APPEND failures "${file} ${link}: expected an error starting \"${expected}\", got: ${errors}")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every layering rule refuses what it must")
