# Where the installed programs, driver libraries and manual pages go, and the
# functions that put them there, so that a program or a driver library
# installs itself with one line.
#
#   sscard_install_program(<target> [NAME "<what it does>"] [VERSION_FROM_PROJECT])
#       installs a program that does not link the driver (a program that does
#       is added by sscard_add_program) into bin/, with its manual page
#   sscard_install_driver(<target> [SUBFOLDER <folder>])
#       installs a driver library, or a program that runs one (the spy's
#       host process), into the bench's private folder
#   sscard_add_manpage(<target> [NAME "<what it does>"] [VERSION_FROM_PROJECT])
#       generates the program's manual page from its --help and --version;
#       VERSION_FROM_PROJECT for a program whose --version also describes the
#       build tree it runs in (the driver file it loaded), which an installed
#       manual page must not repeat
include_guard(GLOBAL)
include(GNUInstallDirs)
include(SSCardDriverLinking)
include(SSCardRelease)

# The bench's own libSSCardDriver.so builds (the simulator, the spy) live in
# its private folder, SSCARD_DRIVER_INSTALL_DIR, never in the shared library
# folder, where they would shadow a vendor's library of the same name.
set(SSCARD_DRIVER_INSTALL_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${SSCARD_DRIVER_INSTALL_DIR})
set(SSCARD_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/sscard-bench)
set(SSCARD_INSTALL_FULL_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/sscard-bench)

# An install over an earlier one replaces every file. cmake --install keeps
# an installed file whose time is within a second of the new one, whatever
# its content, so a second build made beside the first would leave the
# first's programs in place. The first rule of every install, for every
# component.
install(CODE "set(ENV{CMAKE_INSTALL_ALWAYS} 1)" ALL_COMPONENTS)

set(SSCARD_MANPAGES AUTO CACHE STRING
    "Generate manual pages with help2man: ON (required), OFF, or AUTO (when help2man is found)")
set_property(CACHE SSCARD_MANPAGES PROPERTY STRINGS AUTO ON OFF)
if(NOT SSCARD_MANPAGES STREQUAL "OFF")
  find_program(SSCARD_HELP2MAN help2man)
  find_program(SSCARD_GZIP gzip)
  find_program(SSCARD_TIMEOUT timeout)
  if(SSCARD_HELP2MAN AND SSCARD_GZIP AND SSCARD_TIMEOUT)
    set(sscard_build_manpages ON)
  elseif(SSCARD_MANPAGES STREQUAL "ON")
    message(FATAL_ERROR "SSCARD_MANPAGES is ON, but help2man, gzip or timeout is missing")
  else()
    message(STATUS "Manual pages: not built (help2man not found)")
  endif()
endif()

# The simulator's environment variables, read from the header that names
# them: a manual page is made on the compiled-in card, whatever the
# caller's environment says.
set(sscard_simulator_environment ${CMAKE_CURRENT_LIST_DIR}/../driver/simulator/simulatorenvironment.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sscard_simulator_environment})
file(STRINGS ${sscard_simulator_environment} sscard_simulator_variables
     REGEX "\"SSCARD_SIM_[A-Z_]+\"")
list(TRANSFORM sscard_simulator_variables REPLACE ".*\"(SSCARD_SIM_[A-Z_]+)\".*" "--unset=\\1")

function(sscard_add_manpage target)
  cmake_parse_arguments(PAGE "VERSION_FROM_PROJECT" "NAME" "" ${ARGN})
  if(NOT sscard_build_manpages)
    return()
  endif()
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  set(options --no-info --locale=C.UTF-8 --section=1 --output=${page})
  if(PAGE_NAME)
    list(APPEND options "--name=${PAGE_NAME}")
  endif()
  if(PAGE_VERSION_FROM_PROJECT)
    list(APPEND options "--version-string=${program} ${PROJECT_VERSION}")
  endif()
  # Sections --help cannot give (files, environment, examples) are written in
  # help2man's include format beside the other packaging files, with the
  # installed paths filled in.
  set(include_template ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m.in)
  set(depends ${target})
  if(EXISTS ${include_template})
    set(include_file ${CMAKE_BINARY_DIR}/man/${program}.h2m)
    configure_file(${include_template} ${include_file} @ONLY)
    list(APPEND options --include=${include_file})
    list(APPEND depends ${include_file})
  endif()
  # The program runs at build time: headless, on the simulator's compiled-in
  # card whatever the caller's environment says, without a leak report of a
  # sanitizer build ending it with an error, and stopped if it does not answer
  # --help and --version but starts its window.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            SOURCE_DATE_EPOCH=${SSCARD_RELEASE_EPOCH}
            ${sscard_simulator_variables}
            ${SSCARD_TIMEOUT} 120 ${SSCARD_HELP2MAN} ${options} $<TARGET_FILE:${target}>
    COMMAND ${SSCARD_GZIP} -9 -n -f ${page}
    DEPENDS ${depends}
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  add_custom_target(${target}_manpage ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Documentation)
  set_property(GLOBAL APPEND PROPERTY SSCARD_INSTALLED_FILES ${CMAKE_INSTALL_MANDIR}/man1/${program}.1.gz)
endfunction()

# Each install rule also lists what it installs, for the install-layout test.
function(sscard_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY SSCARD_INSTALLED_FILES ${CMAKE_INSTALL_BINDIR}/${program})
  sscard_add_manpage(${target} ${ARGN})
endfunction()

function(sscard_install_driver target)
  cmake_parse_arguments(DRIVER "" "SUBFOLDER" "" ${ARGN})
  set(destination ${SSCARD_DRIVER_INSTALL_DIR})
  if(DRIVER_SUBFOLDER)
    string(APPEND destination /${DRIVER_SUBFOLDER})
  endif()
  install(TARGETS ${target}
    LIBRARY DESTINATION ${destination} COMPONENT Runtime
    RUNTIME DESTINATION ${destination} COMPONENT Runtime)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file ${name})
  else()
    set(file ${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  set_property(GLOBAL APPEND PROPERTY SSCARD_INSTALLED_FILES ${destination}/${file})
endfunction()
