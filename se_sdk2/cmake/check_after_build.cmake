# Runs semhost check --strict on a module just built (SE_SDK2_CHECK_AFTER_BUILD).
# A module that fails is removed, so that the build fails now and links it
# again the next time, rather than leaving a library that looks up to date.
#
#   cmake -DSEMHOST=<command, words joined by |> -DMODULE=<file> [-DCHECK_ARGS=<options>]
#         -P check_after_build.cmake
string(REPLACE "|" ";" semhost "${SEMHOST}")
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} -all)
endif()
execute_process(COMMAND ${semhost} check --strict --only-failed --no-speed ${CHECK_ARGS} ${MODULE}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${MODULE}")
  message(FATAL_ERROR "semhost check failed on ${MODULE} (exit status ${result}); "
                      "the library is removed until it passes")
endif()
