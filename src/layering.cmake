# The layering of src/: which module's files may include which module's
# headers. Configuring the build refuses a tree that breaks it
# (brovik_check_layering in CMakeLists.txt); tests/layering runs the same
# rules on small trees of its own.
#
# Four rules:
#  - the pairs of the table below never include each other, whatever the
#    link lines say;
#  - a module includes only its own headers and those of the modules it
#    links, directly or through others (the link lines are the graph);
#  - every brovik_<module> on a module's link line is needed: some file of
#    the module includes a header of it. A link nothing needs hides a
#    dependency the code no longer has, and lets a later include slip in
#    unnoticed.
include_guard(GLOBAL)

set(brovik_device_stack "ssh tunnel platforms orchestration")
set(brovik_ui_stack "style tea ui components channelmodel")

# The pairs that must never be, one rule a row:
#   "<the rule> | <modules whose files> | <never include these> | <why>"
# Module lists are separated by blanks, "*" is every module but the included
# one, and no field holds a semicolon (CMake's list separator).
set(brovik_forbidden_includes
  "the device stack never includes the UI stack|${brovik_device_stack}|${brovik_ui_stack}|a connection reports through a sink it is given and returns its texts as data (platforms::RichText), and how they look is the screens' business"
  "the UI stack never includes the device stack|${brovik_ui_stack}|${brovik_device_stack}|screens show what the commands hand them, and only the commands drive a device connection"
  "the service side never includes the UI stack|service websocket messages|${brovik_ui_stack}|the lab service's calls, socket and records serve every command, with a screen or without one (channelmodel is where the socket meets tea)"
  "nothing below the commands includes cmd|*|cmd|the commands sit on top of everything, and only they and main.cpp use the command tree"
)

# Sets <out_var> to the list of broken rules, one text each naming the file,
# the include or link, and the rule.
#   root: the folder of the modules (src)
#   modules: the module names (folders of root)
#   brovik_links_<module>: the modules on <module>'s link line (variables of
#     the caller)
function(brovik_layering_errors out_var root)
  set(modules ${ARGN})
  set(errors "")
  get_filename_component(display_base "${root}" DIRECTORY)

  foreach(module IN LISTS modules)
    # What it may include through its link lines: itself and everything it
    # links, directly or through others.
    set(allowed ${module})
    set(pending ${brovik_links_${module}})
    while(pending)
      list(POP_FRONT pending linked)
      if(NOT linked IN_LIST allowed)
        list(APPEND allowed ${linked})
        list(APPEND pending ${brovik_links_${linked}})
      endif()
    endwhile()

    set(included "")
    file(GLOB_RECURSE sources "${root}/${module}/*.cpp" "${root}/${module}/*.hpp")
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH shown "${display_base}" "${source}")
      file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"(([a-z_]+)/[^\"]*)\".*" "\\1" header "${line}")
        string(REGEX REPLACE "/.*" "" used "${header}")
        if(NOT used IN_LIST modules OR used STREQUAL module)
          continue()
        endif()
        list(APPEND included ${used})

        set(forbidden FALSE)
        foreach(row IN LISTS brovik_forbidden_includes)
          string(REPLACE "|" ";" fields "${row}")
          list(GET fields 0 rule)
          list(GET fields 1 from)
          list(GET fields 2 to)
          list(GET fields 3 why)
          separate_arguments(from)
          separate_arguments(to)
          if((module IN_LIST from OR from STREQUAL "*") AND used IN_LIST to)
            list(APPEND errors "${shown}: #include \"${header}\": ${rule} (${why})")
            set(forbidden TRUE)
          endif()
        endforeach()
        if(NOT forbidden AND NOT used IN_LIST allowed)
          list(APPEND errors "${shown}: #include \"${header}\": a module includes only what its link line reaches, and brovik_${module} does not link brovik_${used}")
        endif()
      endforeach()
    endforeach()

    foreach(linked IN LISTS brovik_links_${module})
      if(NOT linked IN_LIST included)
        file(RELATIVE_PATH shown "${display_base}" "${root}/${module}/CMakeLists.txt")
        list(APPEND errors "${shown}: brovik_${module} links brovik_${linked}: every link is needed by an include, and no file of ${module} includes ${linked}/")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${errors}" PARENT_SCOPE)
endfunction()
