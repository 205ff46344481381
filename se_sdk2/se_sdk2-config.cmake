# find_package(se_sdk2 CONFIG): the host interface layer, and se_add_module()
# to build module libraries with it. Found in an unpacked kit with
# -DCMAKE_PREFIX_PATH=<kit folder>.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "se_sdk2 builds 32-bit x86 modules, and this project's compiler makes "
                      "${CMAKE_SIZEOF_VOID_P}-byte pointers: configure with "
                      "--toolchain <kit>/cmake/mingw-i686.cmake (or a 32-bit compiler)")
endif()

# The layer's sources and headers.
get_filename_component(SE_SDK2_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/cmake/se_add_module.cmake)

# Windows modules carry a version resource.
if(WIN32 AND NOT CMAKE_RC_COMPILER_LOADED)
  enable_language(RC)
endif()

# A module is built optimised unless asked otherwise.
if(NOT CMAKE_CONFIGURATION_TYPES AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
endif()
