# The version resource that Windows shows in a file's properties: the file's
# description, the product's name, and the version as file and product
# version; nothing else.
include_guard(GLOBAL)

# se_add_version_resource(<target> DESCRIPTION <text> PRODUCT <text>
#                         VERSION <major.minor.patch>)
# For a DLL or a program, by the target's type. Does nothing outside
# Windows builds. The project must have the RC language enabled.
function(se_add_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;PRODUCT;VERSION" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "se_add_version_resource(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT WIN32)
    return()
  endif()
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "se_add_version_resource(${target}): VERSION must read MAJOR.MINOR.PATCH, not '${arg_VERSION}'")
  endif()
  if(NOT CMAKE_RC_COMPILER_LOADED)
    message(FATAL_ERROR "${target}: a Windows module carries a version resource, which needs the "
                        "resource compiler: name RC among the project's languages, "
                        "project(<name> CXX RC), or use find_package(se_sdk2 CONFIG), which adds it")
  endif()
  set(SE_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(SE_VERSION "${arg_VERSION}")
  # A quote inside a resource text is written twice.
  string(REPLACE "\"" "\"\"" SE_FILE_DESCRIPTION "${arg_DESCRIPTION}")
  string(REPLACE "\"" "\"\"" SE_PRODUCT_NAME "${arg_PRODUCT}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(SE_FILE_TYPE 1)  # an application
  else()
    set(SE_FILE_TYPE 2)  # a DLL
  endif()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(rc ${binary_dir}/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
