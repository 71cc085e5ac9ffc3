# Installs the build into a scratch folder and checks the layout: the files
# a desktop needs, the documentation, the driver simulator in the bench's
# private folder and not in the shared library folder, and that the installed
# bench, started from another folder, loads the simulator installed with it.
#
#   cmake -D BUILD_DIR=<build folder> -D STAGE=<scratch folder>
#         -D LIBDIR=<lib dir> -D PRIVATE_LIBDIR=<private lib dir>
#         -D BINDIR=<bin dir> [-D MANDIR=<man dir, when pages are built>]
#         -D DESKTOP_ENTRY=<desktop entry, relative>
#         -D EXPECTED=<installed files, relative> -P check_install.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
file(REAL_PATH ${STAGE} STAGE)

set(missing "")
foreach(path IN LISTS EXPECTED)
  if(NOT EXISTS ${STAGE}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(MANDIR)
  file(GLOB programs RELATIVE ${STAGE}/${BINDIR} ${STAGE}/${BINDIR}/*)
  foreach(program IN LISTS programs)
    if(NOT EXISTS ${STAGE}/${MANDIR}/man1/${program}.1.gz)
      list(APPEND missing "${MANDIR}/man1/${program}.1.gz")
    endif()
  endforeach()
endif()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

file(GLOB shadowing ${STAGE}/${LIBDIR}/libSSCardDriver.so*)
if(shadowing)
  message(FATAL_ERROR "a driver library in the shared library folder would shadow a vendor's: ${shadowing}")
endif()

execute_process(COMMAND ${STAGE}/bin/sscard-bench --version
  WORKING_DIRECTORY /
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed sscard-bench --version failed (${status}): ${output}${errors}")
endif()
set(simulator ${STAGE}/${PRIVATE_LIBDIR}/libSSCardDriver.so)
string(FIND "${output}" "${simulator}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed bench did not load ${simulator}; its --version says:\n${output}")
endif()
# Qt names the window's class (WM_CLASS) after the application's name, which
# --version prints first; the desktop finds the entry by that class.
get_filename_component(desktop_id ${DESKTOP_ENTRY} NAME_WE)
if(NOT output MATCHES "^${desktop_id} ")
  message(FATAL_ERROR "the window's class is not the desktop entry's name, ${desktop_id}; --version says:\n${output}")
endif()
file(STRINGS ${STAGE}/${DESKTOP_ENTRY} wm_class REGEX "^StartupWMClass=")
if(NOT wm_class STREQUAL "StartupWMClass=${desktop_id}")
  message(FATAL_ERROR "${DESKTOP_ENTRY}: expected StartupWMClass=${desktop_id}, found '${wm_class}'")
endif()
message(STATUS "${output}")
