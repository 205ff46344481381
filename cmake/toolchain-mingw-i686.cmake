# 32-bit Windows build with MinGW-w64; its programs run here under wine.
# The module authors' kit ships this file as cmake/mingw-i686.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# Debian names the compilers by their thread model; modules use no threads,
# so either serves.
find_program(SE_MINGW_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++-win32
             i686-w64-mingw32-g++ NAMES_PER_DIR REQUIRED)
get_filename_component(SE_MINGW_CXX_NAME ${SE_MINGW_CXX} NAME)
string(REPLACE "g++" "gcc" SE_MINGW_CC_NAME ${SE_MINGW_CXX_NAME})
set(CMAKE_C_COMPILER ${SE_MINGW_CC_NAME})
set(CMAKE_CXX_COMPILER ${SE_MINGW_CXX_NAME})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
