# How the project declares its targets: the warning set, the headers a library shows, tests
# and fuzz targets.

# Warning set shared by every target of the project.
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
    -Wshadow -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
  if(NORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Makes a target's own headers, and only those, visible to the target and to what links it:
# every header of the folder the target is declared in (or the HEADERS named, where a folder
# holds several targets) is linked into build/include/<target>/<folder>/, and that directory
# is the target's include directory. `#include "folder/header.h"` then works exactly where
# the target is linked, and a header of a target not linked is not found. A header added
# to a folder is picked up by the next configure (the glob re-runs at build time).
function(norvane_headers target)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  if(NOT H_HEADERS)
    file(GLOB H_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header ${H_HEADERS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: no header ${folder}/${header}")
    endif()
    if(CMAKE_HOST_WIN32)
      # A copy where links may need rights the build has not; the copy follows the header
      # because configure_file makes the header a dependency of the configure step.
      configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} COPYONLY)
    else()
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Adds a GoogleTest executable built from the given sources and registers its cases with CTest.
# HEADERS: headers of the folder that only its tests include. LINUX_ONLY "why": a test
# program written against Linux itself (processes, signals, /proc) that the Windows build
# leaves out; the configure step names each one left out and why.
function(norvane_test name)
  if(NOT NORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LINUX_ONLY" "SOURCES;LIBS;HEADERS" ${ARGN})
  if(WIN32 AND T_LINUX_ONLY)
    message(STATUS "${name} is not built for Windows: ${T_LINUX_ONLY}")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_HEADERS)
    norvane_headers(${name} HEADERS ${T_HEADERS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  norvane_warnings(${name})
  # Each case is labelled with its program, so that `ctest -L` picks programs.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under an emulator (wine) each process takes about a second to start: a program's
    # cases run in one process, as one test of that name, and none runs at build time to
    # list them. GoogleTest's output names each case that failed or skipped.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()

# A libFuzzer target over SOURCE linked with LIBS, built when NORVANE_FUZZ is on (clang only;
# scripts/fuzz.sh makes that build in its own folder), and with the tests a short bounded run
# `<name>_smoke` on the seed corpus in the folder's fuzz_corpus/, so that every CI run
# exercises the fuzzer. New inputs go to a work corpus in the build tree; the seeds stay
# untouched.
function(norvane_fuzz_target name)
  if(NOT NORVANE_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NORVANE_FUZZ needs clang (libFuzzer)")
  endif()
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  norvane_warnings(${name})
  if(NORVANE_BUILD_TESTS)
    set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz_work_corpus)
    file(MAKE_DIRECTORY ${work_corpus})
    add_test(NAME ${name}_smoke
      COMMAND ${name} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 ${work_corpus} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus)
    set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 120)
  endif()
endfunction()
