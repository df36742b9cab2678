# Writes the manual page and the completion scripts by running the program
# that was just built, and compresses the package's changelog:
# cmake -DBROVIK=<program> -DOUT=<dir> -DDATE=<date> -DCHANGELOG=<file> -P generate.cmake
#
# It runs with a home of its own (the build never touches the builder's
# ~/.brovik) and without the variables that would change the command tree or
# the output: BROVIK_DEVMODE (development mode adds commands), BROVIK_LOGGING
# (log lines on standard output) and CLICOLOR_FORCE (escape sequences).
set(ENV{HOME} ${OUT}/home)
unset(ENV{BROVIK_DEVMODE})
unset(ENV{BROVIK_LOGGING})
unset(ENV{CLICOLOR_FORCE})

function(generate file)
  execute_process(COMMAND ${BROVIK} ${ARGN} OUTPUT_FILE ${OUT}/${file}.new ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brovik ${ARGN} failed (${status}): ${errors}")
  endif()
  file(RENAME ${OUT}/${file}.new ${OUT}/${file})
endfunction()

generate(brovik.1 manual --date ${DATE})
generate(brovik.bash completion bash)
generate(_brovik completion zsh)
generate(brovik.fish completion fish)

# Installed compressed, as Debian keeps manual pages and changelogs; -n
# leaves the name and time out, so the same text gives the same bytes.
function(compress from to)
  execute_process(COMMAND gzip -9 -n -c ${from} OUTPUT_FILE ${to} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${from} failed (${status})")
  endif()
endfunction()
compress(${OUT}/brovik.1 ${OUT}/brovik.1.gz)
compress(${CHANGELOG} ${OUT}/changelog.gz)
