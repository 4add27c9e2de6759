# Cross-builds for Windows x64 with Debian's MinGW-w64 (posix thread model: the win32 model
# has no std::thread) and runs what it builds under wine: gtest_discover_tests and ctest
# start each .exe through CMAKE_CROSSCOMPILING_EMULATOR.
#
# NORVANE_WIN_DEPS (default: build-win-deps/ in the source tree, filled by
# scripts/windows-deps.sh) holds GoogleTest, libsodium and SQLite built for MinGW.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT NORVANE_WIN_DEPS)
  get_filename_component(NORVANE_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win-deps/prefix" ABSOLUTE)
endif()
set(NORVANE_WIN_DEPS "${NORVANE_WIN_DEPS}" CACHE PATH "GoogleTest, libsodium and SQLite built for MinGW")
# CMake reads this file again for each try_compile, in the same process: without the folder
# handed on, that reading would point the environment's pkg-config folder at the default.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANE_WIN_DEPS)

# The MinGW sysroot and our dependencies' prefix; programs (wine, ...) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${NORVANE_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ run-times (and winpthread): the .exe files need no MinGW DLL beside them.
# CMake ends the link line with -Wl,-Bdynamic, after which the compiler driver's own
# libstdc++ and winpthread would be taken as DLLs in spite of -static: the standard
# libraries, which come last, name them static again.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(norvane_windows_libraries "-Wl,-Bstatic -lstdc++ -lwinpthread -lws2_32 -ladvapi32 -lshell32 -luser32 -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES "${norvane_windows_libraries}" CACHE STRING "Libraries every C program links")
set(CMAKE_CXX_STANDARD_LIBRARIES "${norvane_windows_libraries}" CACHE STRING "Libraries every C++ program links")

find_program(NORVANE_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${NORVANE_WINE}")

# pkg-config looks at the MinGW libraries only, never at the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${NORVANE_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
