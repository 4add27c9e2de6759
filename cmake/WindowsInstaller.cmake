# The Windows installer (packaging/nsis/norvane.nsi), made with NSIS's makensis on the build
# machine: `cmake --build build-win --target windows-installer` writes
# norvane-setup-<version>.exe into the build tree, from stripped copies of the programs.
# norvane-console.exe goes in when the build has it.
if(NOT NORVANE_VERSION)
  set(NORVANE_VERSION 1.0.0)
endif()
find_program(NORVANE_MAKENSIS makensis)
if(NOT NORVANE_MAKENSIS)
  message(STATUS "makensis not found: no windows-installer target (scripts/windows-deps.sh installs it)")
  return()
endif()

set(norvane_installer "${CMAKE_BINARY_DIR}/norvane-setup-${NORVANE_VERSION}.exe")
set(norvane_stage "${CMAKE_BINARY_DIR}/installer")
set(norvane_installer_programs norvane-server norvane-cli)
set(norvane_installer_defines)
if(TARGET norvane-console)
  list(APPEND norvane_installer_programs norvane-console)
  list(APPEND norvane_installer_defines -DWITH_CONSOLE)
endif()
set(norvane_strip_commands)
foreach(program IN LISTS norvane_installer_programs)
  list(APPEND norvane_strip_commands COMMAND "${CMAKE_STRIP}" -o "${norvane_stage}/${program}.exe"
       "$<TARGET_FILE:${program}>")
endforeach()

add_custom_command(
  OUTPUT "${norvane_installer}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${norvane_stage}"
  ${norvane_strip_commands}
  COMMAND "${NORVANE_MAKENSIS}" -V2 -NOCD "-DVERSION=${NORVANE_VERSION}" "-DBIN_DIR=${norvane_stage}"
          "-DREADME=${PROJECT_SOURCE_DIR}/README.md" "-DOUT_FILE=${norvane_installer}"
          ${norvane_installer_defines} "${PROJECT_SOURCE_DIR}/packaging/nsis/norvane.nsi"
  DEPENDS ${norvane_installer_programs} "${PROJECT_SOURCE_DIR}/packaging/nsis/norvane.nsi"
          "${PROJECT_SOURCE_DIR}/README.md"
  COMMENT "Making the Windows installer ${norvane_installer}"
  VERBATIM)
add_custom_target(windows-installer DEPENDS "${norvane_installer}")
