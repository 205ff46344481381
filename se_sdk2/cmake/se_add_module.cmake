# se_add_module(): a module library for the host, built as every loadable
# module must be, and checked with semhost.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/version_resource.cmake)

option(SE_SDK2_CHECK_AFTER_BUILD
       "Run semhost check --strict on each module after every build of it; a module that fails is removed and the build fails"
       OFF)

# se_add_module(<target> SOURCES <file>...
#               [FILE <name>.sem] [VERSION <major.minor.patch>]
#               [DESCRIPTION <text>] [PRODUCT <text>]
#               [CHECK_ARGS <semhost check option>...] [NO_CHECK_TEST])
#
# SOURCES      the module's own sources: its class and the two functions of
#              namespace se_module_class (SEModuleMain.h).
# FILE         the library's file name; <target>.sem by default.
# VERSION      file and product version of the version resource; the
#              project's version by default, else 1.0.0.
# DESCRIPTION  the resource's file description; the file name without
#              its extension by default.
# PRODUCT      the resource's product name; the project's name by default.
# CHECK_ARGS   more options for the registered check, such as --seed 7.
# NO_CHECK_TEST  registers no test.
#
# The layer's sources are compiled into the library with the module's own.
# In a Windows build the library exports getModuleProperties and makeModule
# undecorated (a generated definition file) and nothing else, imports from
# KERNEL32.dll and msvcrt.dll only (no C++ runtime, libgcc linked in, the
# layer's own entry point), copes with a stack aligned to 4 bytes, computes
# floats with SSE2, carries a version resource, and links the same bytes
# from the same sources in any folder at any time.
#
# A test named <target>_check runs `semhost check --strict` on the library
# (under wine when building for Windows elsewhere); enable_testing() must be
# called first. semhost comes from SE_SDK2_SEMHOST (a path), else from the
# kit's semhost.exe beside this folder; a project that builds semhost itself
# names its target in SE_SDK2_SEMHOST_TARGET.
function(se_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CHECK_TEST" "FILE;VERSION;DESCRIPTION;PRODUCT"
                        "SOURCES;CHECK_ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "se_add_module(${target}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "se_add_module(${target}): name the module's sources: SOURCES <file>...")
  endif()

  if(NOT arg_FILE)
    set(arg_FILE ${target}.sem)
  endif()
  get_filename_component(stem "${arg_FILE}" NAME_WLE)
  get_filename_component(extension "${arg_FILE}" LAST_EXT)
  if(NOT extension OR NOT stem OR arg_FILE MATCHES "[/\\]")
    message(FATAL_ERROR "se_add_module(${target}): FILE is a file name such as ${target}.sem, not '${arg_FILE}'")
  endif()
  if(NOT arg_VERSION)
    set(arg_VERSION "${PROJECT_VERSION}")
    if(arg_VERSION MATCHES "^[0-9]+\\.[0-9]+$")
      string(APPEND arg_VERSION ".0")
    elseif(NOT arg_VERSION)
      set(arg_VERSION 1.0.0)
    endif()
  endif()
  if(NOT arg_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "se_add_module(${target}): VERSION must read MAJOR.MINOR.PATCH, not '${arg_VERSION}'")
  endif()
  if(NOT DEFINED arg_DESCRIPTION)
    set(arg_DESCRIPTION "${stem}")
  endif()
  if(NOT DEFINED arg_PRODUCT)
    set(arg_PRODUCT "${PROJECT_NAME}")
  endif()

  get_filename_component(layer "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  # The tag leads: its text begins the library's read-only data.
  set(sources ${layer}/module_tag.cpp ${layer}/SEModuleMain.cpp ${layer}/SEModule_base.cpp
              ${layer}/SEPin.cpp)
  if(WIN32)
    list(APPEND sources ${layer}/win32_runtime.cpp)
    # The two exports by their plain names, in a library of this file name.
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    file(CONFIGURE OUTPUT ${def}
         CONTENT "LIBRARY \"${arg_FILE}\"\nEXPORTS\n    getModuleProperties\n    makeModule\n")
    list(APPEND sources ${def})
  else()
    list(APPEND sources ${layer}/native_assert.cpp)
  endif()

  add_library(${target} SHARED ${sources} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${layer})
  # No C++ runtime: no exceptions, no RTTI, no unwind tables, no guarded
  # statics. Floats in SSE2 registers, never x87. The host may call with the
  # stack aligned to 4 bytes only: code that needs more realigns for itself.
  target_compile_options(${target} PRIVATE
      -msse2 -mfpmath=sse -fno-asynchronous-unwind-tables
      "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>"
      $<$<CXX_COMPILER_ID:GNU>:-mincoming-stack-boundary=2>)
  if(WIN32)
    # 32-bit Windows promises 4 bytes and msvcrt needs no more, so functions
    # do not realign on every call just to keep 16 for their callees.
    target_compile_options(${target} PRIVATE -mpreferred-stack-boundary=2)
  endif()
  # The same bytes in any folder: no build paths in the objects.
  target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${layer}=se_sdk2
      -ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}=.
      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  set_target_properties(${target} PROPERTIES
      PREFIX "" OUTPUT_NAME "${stem}" SUFFIX "${extension}"
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/implib)
  if(WIN32)
    # Only msvcrt.dll and KERNEL32.dll: no startup files, the layer's own
    # entry point, libgcc linked in for any helper the compiler calls, and
    # no time stamp in the image.
    target_link_options(${target} PRIVATE -nostdlib -Wl,--entry=_se_library_entry@12
                        -Wl,--enable-stdcall-fixup -Wl,--no-insert-timestamp)
    target_link_libraries(${target} PRIVATE gcc msvcrt kernel32)
  endif()
  se_add_version_resource(${target} DESCRIPTION "${arg_DESCRIPTION}" PRODUCT "${arg_PRODUCT}"
                          VERSION "${arg_VERSION}")

  if(arg_NO_CHECK_TEST AND NOT SE_SDK2_CHECK_AFTER_BUILD)
    return()
  endif()
  _se_sdk2_semhost_command(semhost)
  if(NOT semhost)
    message(STATUS "${target}: not checked, no semhost for this build (set SE_SDK2_SEMHOST to its path)")
    return()
  endif()
  if(NOT arg_NO_CHECK_TEST)
    add_test(NAME ${target}_check
             COMMAND ${semhost} check --strict ${arg_CHECK_ARGS} $<TARGET_FILE:${target}>)
    set_tests_properties(${target}_check PROPERTIES ENVIRONMENT "WINEDEBUG=-all")
  endif()
  if(SE_SDK2_CHECK_AFTER_BUILD)
    if(SE_SDK2_SEMHOST_TARGET)
      add_dependencies(${target} ${SE_SDK2_SEMHOST_TARGET})
    endif()
    string(REPLACE ";" "|" semhost_words "${semhost}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} "-DSEMHOST=${semhost_words}" "-DMODULE=$<TARGET_FILE:${target}>"
                "-DCHECK_ARGS=${arg_CHECK_ARGS}"
                -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_after_build.cmake
        VERBATIM)
  endif()
endfunction()

# The command that runs semhost for this build's modules, or nothing when
# there is none that can read them.
function(_se_sdk2_semhost_command out)
  set(${out} "" PARENT_SCOPE)
  if(SE_SDK2_SEMHOST_TARGET)
    # A build that makes semhost itself, for the same platform.
    set(program "$<TARGET_FILE:${SE_SDK2_SEMHOST_TARGET}>")
    set(windows_program ${WIN32})
  else()
    set(program "${SE_SDK2_SEMHOST}")
    if(NOT program)
      get_filename_component(program "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../semhost.exe" ABSOLUTE)
    endif()
    if(NOT EXISTS "${program}")
      return()
    endif()
    string(TOLOWER "${program}" lower)
    if(lower MATCHES "\\.exe$")
      set(windows_program TRUE)
      if(NOT WIN32)
        return()  # a Windows program reads Windows libraries only
      endif()
    else()
      set(windows_program FALSE)
    endif()
  endif()
  set(emulator "")
  if(windows_program AND NOT CMAKE_HOST_WIN32)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    else()
      find_program(SE_SDK2_WINE wine)
      if(NOT SE_SDK2_WINE)
        return()
      endif()
      set(emulator ${SE_SDK2_WINE})
    endif()
  endif()
  set(${out} ${emulator} "${program}" PARENT_SCOPE)
endfunction()
