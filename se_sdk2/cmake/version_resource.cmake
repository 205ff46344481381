# Every Windows file we ship carries a version resource: its description
# (the module's name, or the program's), the product's name, and the
# version from the file VERSION as file and product version; nothing else.
set(RING_PRODUCT_NAME "KVD Ring modulators")

# ring_add_version_resource(TARGET DESCRIPTION): DLL or program, by the
# target's type. Does nothing outside Windows builds.
function(ring_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(RING_FILE_DESCRIPTION "${description}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(RING_FILE_TYPE 1)  # an application
  else()
    set(RING_FILE_TYPE 2)  # a DLL
  endif()
  set(RING_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  if(RING_VERSION_COMMAS MATCHES ",,")
    message(FATAL_ERROR "VERSION must read MAJOR.MINOR.PATCH, not '${PROJECT_VERSION}'")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
